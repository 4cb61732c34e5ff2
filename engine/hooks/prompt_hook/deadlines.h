// How long the prompt hook waits: for its payload on standard input
// (STDIN_DEADLINE_SEC) and for its whole exchange with the daemon
// (RETRIEVE_TIMEOUT: the connect, the send and every receive together).
//
// These are the product's values unless the hook's environment asks for a
// longer one: TAMBERLOW_TEST_INPUT_DEADLINE_SEC and
// TAMBERLOW_TEST_EXCHANGE_DEADLINE_SEC, which the hook's tests that are not
// about these deadlines set, so that a hook starved of processor time on a
// loaded machine cannot miss a deadline they do not test. A setting only
// ever lengthens a deadline, and to at most STRETCHED_DEADLINE_CAP_SEC: no
// value makes the hook give up sooner or keeps it from ending.
// Anything but a finite number leaves the product's value.
#pragma once

namespace tamberlow::prompt_hook {

inline constexpr const char* INPUT_DEADLINE_VAR = "TAMBERLOW_TEST_INPUT_DEADLINE_SEC";
inline constexpr const char* EXCHANGE_DEADLINE_VAR = "TAMBERLOW_TEST_EXCHANGE_DEADLINE_SEC";
inline constexpr double STRETCHED_DEADLINE_CAP_SEC = 60.0;

// `product_sec`, or the number `var` holds when it is longer, at most
// STRETCHED_DEADLINE_CAP_SEC.
double stretched_deadline(const char* var, double product_sec);

// The two deadlines of a run.
double input_deadline_sec();
double exchange_deadline_sec();

}  // namespace tamberlow::prompt_hook
