// Set-up shared by every libcurl request of the base library.
#pragma once

#include <string>

namespace tamberlow::base {

// curl_global_init, once per process.
void curl_init_once();

// Seconds as the whole milliseconds libcurl takes, rounded up; 0 (no limit)
// for a value that is not positive.
long curl_ms(double seconds);

// The proxy exclusion list for a request: the environment's own list plus
// the loopback names, so a proxy from the environment is never asked to reach
// a server on this machine.
std::string curl_no_proxy_list();

}  // namespace tamberlow::base
