// Round trips to a local model server over loopback: one embedding request
// of 16 short texts and one rerank of 30 pairs, as retrieval makes them.
//
// The stand-in model server runs as a real child process. Each call is
// measured twice: through our client (_llm_embed, _llm_rerank) and through
// a bare socket client that sends the same bytes and only reads the reply.
// The difference is our client's own cost (HTTP handle, JSON encoding and
// decoding, score handling), apart from the server's work and the kernel's.
#include "engine/hooks/_model_runtime/embed_reply.h"
#include "engine/hooks/_model_runtime/model_runtime.h"

#include "engine/base/json_text.h"
#include "engine/testing/testing.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace {

namespace mr = tamberlow::model_runtime;
using tamberlow::base::Json;

std::vector<std::string> sixteen_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    texts.push_back("memory " + std::to_string(i) + ": run the store tests with scripts/test before pushing");
  }
  return texts;
}

std::vector<std::pair<std::string, std::string>> thirty_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 30; ++i) {
    pairs.emplace_back("how do I run the store tests",
                       "entry " + std::to_string(i) + ": the store tests need a writable temp folder" +
                           (i % 3 == 0 ? " and run with scripts/test" : ""));
  }
  return pairs;
}

// One stand-in server for the whole run; stopped when the program exits.
struct Server {
  tamberlow::testing::TempDir dir;
  std::string url;
  int port = 0;
  Server() {
    auto h = mr::_spawn_llm_server(tamberlow::testing::model_server_bin(), dir.write("model.gguf", "weights\n"), {});
    if (!h) throw std::runtime_error("the stand-in model server did not start");
    url = h->url;
    port = std::stoi(url.substr(url.rfind(':') + 1));
    std::atexit(mr::kill_spawned_llms);
  }
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

// The least a client can do: one connection, the request bytes, the reply
// read up to its Content-Length.
std::string bare_post(int port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[65536];
  std::size_t want = std::string::npos;
  while (reply.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      auto end = reply.find("\r\n\r\n");
      auto cl = reply.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end) {
        want = end + 4 + std::stoul(reply.substr(cl + 16));
      }
    }
  }
  ::close(fd);
  return reply;
}

void BM_EmbedSixteen(benchmark::State& state) {
  const auto texts = sixteen_texts();
  const std::string& url = server().url;
  for (auto _ : state) {
    auto v = mr::_llm_embed(url, texts);
    if (!v || v->size() != 16) state.SkipWithError("embedding failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EmbedSixteen)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmbedSixteenBareSocket(benchmark::State& state) {
  const std::string body = tamberlow::base::dump_spaced(Json{{"input", sixteen_texts()}});
  const int port = server().port;
  for (auto _ : state) benchmark::DoNotOptimize(bare_post(port, "/v1/embeddings", body));
}
BENCHMARK(BM_EmbedSixteenBareSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RerankThirty(benchmark::State& state) {
  const auto pairs = thirty_pairs();
  const std::string& url = server().url;
  for (auto _ : state) {
    auto s = mr::_llm_rerank(url, pairs);
    if (s.size() != 30) state.SkipWithError("rerank failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RerankThirty)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RerankThirtyBareSocket(benchmark::State& state) {
  Json docs = Json::array();
  for (const auto& p : thirty_pairs()) docs.push_back(p.second);
  const std::string body = tamberlow::base::dump_spaced(Json{{"query", thirty_pairs()[0].first}, {"documents", docs}});
  const int port = server().port;
  for (auto _ : state) benchmark::DoNotOptimize(bare_post(port, "/v1/rerank", body));
}
BENCHMARK(BM_RerankThirtyBareSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Real embedding models give dense vectors (the stand-in's are sparse), so
// the reply is mostly long numbers: reading 16 x 384 of them, with the
// embedding reader and with the general JSON parser for comparison.
std::string dense_reply() {
  std::mt19937 rng(7);
  std::normal_distribution<double> nd(0.0, 0.05);
  Json data = Json::array();
  for (int i = 0; i < 16; ++i) {
    std::vector<double> v(384);
    for (double& x : v) x = static_cast<float>(nd(rng));
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
  }
  return tamberlow::base::dump_compact(Json{{"object", "list"}, {"data", data}});
}

void BM_ReadDenseReply(benchmark::State& state) {
  const std::string text = dense_reply();
  for (auto _ : state) benchmark::DoNotOptimize(mr::parse_embedding_reply(text));
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadDenseReply)->Unit(benchmark::kMicrosecond);

void BM_ReadDenseReplyAsJsonTree(benchmark::State& state) {
  const std::string text = dense_reply();
  for (auto _ : state) benchmark::DoNotOptimize(tamberlow::base::parse_json(text));
}
BENCHMARK(BM_ReadDenseReplyAsJsonTree)->Unit(benchmark::kMicrosecond);

}  // namespace
