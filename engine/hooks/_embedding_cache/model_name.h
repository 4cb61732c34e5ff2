// The name of the model a cache's vectors come from, and whether the
// vectors a cache holds are of a model named now.
//
// A name is where the vectors come from ("url:<base URL>" of a server
// somebody else runs, "file:<model file>:<size>:<mtime ns>" of one the
// daemon starts), then, each on a line of its own when it is known, what
// that server says of the model it serves: "model=<the model its /props
// names>" and "width=<the width of its vectors>". A URL names no model: a
// user may start another one behind it, of another width or of the same
// one, and the vectors of two models are never compared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::embedding_cache {

// The name of the model served at `source`: `served` its /props model ("":
// not known, or none named), `width` the width of its vectors (0: not
// known yet).
std::string model_name(std::string_view source, std::string_view served = {}, std::size_t width = 0);

// Whether the vectors of a cache recorded as `recorded` ("": a cache from
// before models were recorded), of rows `width` wide (0: none read), are
// of the model named `wanted` ("": any). They are not when what both say
// differs: the width, the source, or the model a server named. What only
// one of them says, the other cannot contradict: a cache recorded by its
// URL alone, before its server's model was named, is judged by its width.
bool model_fits(std::string_view recorded, std::size_t width, std::string_view wanted);

// `name` (of vectors `width` wide, 0: as it says) in words for a user:
// "the model /models/b.gguf (vectors of 256 numbers)", "a model of vectors
// of 384 numbers", "a model".
std::string describe_model(std::string_view name, std::size_t width = 0);

// Where `name` says its vectors come from: the base URL of a server named
// by URL, "" for any other.
std::string model_url(std::string_view name);

// The width `name` says, 0 when it says none.
std::size_t named_width(std::string_view name);

// What a cache of rows of the model `wanted` records, when it recorded
// `recorded` before (a model it fits, model_fits): the source and served
// model of `wanted`, or the served model `recorded` named when `wanted`
// names none; never a width (the cache's meta holds its own).
std::string name_to_record(std::string_view wanted, std::string_view recorded);

}  // namespace tamberlow::embedding_cache
