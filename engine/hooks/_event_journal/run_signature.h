// Run signatures: one text per "the same test run or command" that survives
// the usual differences between reruns (a directory change in front, an
// interpreter or environment prefix, extra options, another test in the same
// file, a pipe or redirection behind), and the test for one-off runs that
// feed a script on standard input.
#pragma once

#include "engine/base/regex.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::event_journal {

// Program names that make a test runner ("py.test" is tested beside them).
inline constexpr std::array<std::string_view, 8> kTestRunners = {"pytest", "unittest", "nosetests", "tox",
                                                                  "jest",   "vitest",   "mocha",     "rspec"};

// A plain command signature longer than this many characters is cut to
// RUN_SIG_HEAD_CHARS and tagged with RUN_SIG_DIGEST_DIGITS digits of the
// MD5 digest of the whole text.
inline constexpr std::size_t RUN_SIG_PLAIN_MAX_CHARS = 140;
inline constexpr std::size_t RUN_SIG_HEAD_CHARS = 120;
inline constexpr std::size_t RUN_SIG_DIGEST_DIGITS = 8;

// An interpreter or copier alone, optionally reading "-" (standard input).
extern const base::Regex kOneoffStdinRe;

// "test:<runner>|<targets,...>" for a test run, else "cmd:<command>".
std::string norm_run_sig(std::string_view cmd);

// True when the command only feeds a script to an interpreter or writes a
// file from standard input; its outcome says nothing about the project.
bool _oneoff_stdin(std::string_view cmd);

}  // namespace tamberlow::event_journal
