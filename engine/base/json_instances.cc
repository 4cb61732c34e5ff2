// The one copy of the record type's reader, writer and members that every
// other file links to (value.h declares them extern).
#include "engine/base/value.h"

#include <string>

namespace nlohmann::detail {
template class lexer<ordered_json, iterator_input_adapter<const char*>>;
template class parser<ordered_json, iterator_input_adapter<const char*>>;
template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class serializer<ordered_json>;
}  // namespace nlohmann::detail
template class nlohmann::basic_json<nlohmann::ordered_map>;
