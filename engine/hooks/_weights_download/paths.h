// Path helpers of the model-file library, shared with the reader setup.
#pragma once

#include <string>
#include <string_view>

namespace tamberlow::weights_download {

// Joins with "/"; an absolute second part replaces the first, and a first
// part that already ends in "/" gets no second one.
std::string join_path(std::string_view a, std::string_view b);

}  // namespace tamberlow::weights_download
