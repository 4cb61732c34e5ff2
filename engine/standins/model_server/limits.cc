/*
 * Checks token counts against a server's sizes and words the refusal. refuse_inputs and
 * refuse_prompt return a Refusal with status and JSON body, or nullopt when everything fits;
 * in_words can then rewrite that Refusal in another server's form. prompt_tokens makes the count
 * for a chat, while the counts given to refuse_inputs must already include their marks.
 */
#include "engine/standins/model_server/limits.h"

#include <string>

#include "engine/standins/model_server/tokenizer.h"

namespace tamberlow::standin {
namespace {

Json error_body(int code, const std::string& message, const char* type) {
  return Json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

}  // namespace

std::optional<Refusal> refuse_inputs(const Sizes& sizes, const std::vector<std::size_t>& counts) {
  // Needs at least one slot, as slot_ctx divides by the number of slots.
  const std::size_t slot = static_cast<std::size_t>(sizes.slot_ctx());
  const std::size_t ubatch = static_cast<std::size_t>(sizes.ubatch);
  // The smaller of the two limits is the one an input meets first, and the
  // one the refusal names.
  const bool batch_bound = ubatch <= slot;
  // With ctx 512, two slots and ubatch 512, slot is 256 and the context is the limit; with one
  // slot both are 512, and the tie goes to the batch.
  const std::size_t limit = batch_bound ? ubatch : slot;
  // Counts of 8, 515, 512 and 513 against a limit of 512 name 515, the first one over it.
  for (std::size_t n : counts) {
    if (n <= limit) continue;
    const std::string input = "input (" + std::to_string(n) + " tokens) ";
    if (batch_bound) {
      return Refusal{500,
                     error_body(500,
                                input + "is too large to process. increase the physical batch size "
                                        "(current batch size: " + std::to_string(ubatch) + ")",
                                "server_error"),
                     "", n, false, false};
    }
    return Refusal{500,
                   error_body(500,
                              input + "exceeds the available context size (" + std::to_string(slot) +
                                  " tokens), try increasing it",
                              "exceed_context_size_error"),
                   "", n, true, false};
  }
  return std::nullopt;
}

// The physical batch plays no part: 1024 tokens fit a slot of 1024 even with ubatch 64.
std::optional<Refusal> refuse_prompt(const Sizes& sizes, std::size_t count) {
  const std::size_t slot = static_cast<std::size_t>(sizes.slot_ctx());
  if (count <= slot) return std::nullopt;
  Json body = error_body(400,
                         "request (" + std::to_string(count) + " tokens) exceeds the available context size (" +
                             std::to_string(slot) + " tokens), try increasing it",
                         "exceed_context_size_error");
  body["error"]["n_prompt_tokens"] = count;
  body["error"]["n_ctx"] = slot;
  return Refusal{400, body, "", count, true, true};
}

Refusal in_words(const Refusal& r, const std::string& form) {
  Refusal out = r;
  const std::string input = "input (" + std::to_string(r.count) + " tokens) ";
  if (form == "older") {
    // These builds named no count and no limit, and refused a prompt as an
    // invalid request.
    if (r.context) {
      const int status = r.prompt ? 400 : 500;
      out.status = status;
      out.body = error_body(status,
                            "the request exceeds the available context size, try increasing the context size or "
                            "enable context shift",
                            r.prompt ? "invalid_request_error" : "server_error");
    } else {
      out.body = error_body(500, "input is too large to process. increase the physical batch size", "server_error");
    }
  } else if (form == "count" && !r.prompt) {
    // An input refused for its context gets the batch wording here as well, since context is not
    // looked at; prompts pass through unchanged.
    out.body = error_body(500, input + "is too large to process. increase the physical batch size", "server_error");
  } else if (form == "batch1" && !r.prompt) {
    out.body = error_body(
        500, input + "is too large to process. increase the physical batch size (current batch size: 1)", "server_error");
  } else if (form == "proxy413") {
    out.status = 413;
    out.html = "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 "
               "Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n";
  }
  return out;
}

std::size_t prompt_tokens(const Json& messages) {
  std::size_t n = kPromptMarks;
  if (!messages.is_array()) return n;
  for (const Json& m : messages) {
    // Added before the type check, so an entry that is not an object still costs 4.
    n += kMessageMarks;
    if (!m.is_object()) continue;
    // Each message is counted on its own, without the newline prompt_text puts between them: one
    // message of 60 tokens makes 3 + 4 + 60 = 67.
    if (auto content = m.find("content"); content != m.end()) n += count_tokens(content_text(*content));
  }
  return n;
}

}  // namespace tamberlow::standin
