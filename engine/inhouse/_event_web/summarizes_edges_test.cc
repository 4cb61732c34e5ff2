/*
 * Places vectors at chosen angles around (1, 0), so that each similarity is a cosine that can be
 * worked out by hand, and checks which of them get an edge and in what order.
 */
#include "engine/inhouse/_event_web/event_web.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamberlow::event_web {
namespace {

// A unit vector in the plane at `deg` degrees from the x axis: its cosine
// with (1, 0) is cos(deg).
std::vector<float> at_angle(double deg) {
  // acos(-1) is pi, so this turns degrees into radians.
  const double r = deg * std::acos(-1.0) / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(SummarizesEdges, TheFiveClosestAtOrAboveTheThresholdBestFirst) {
  const std::vector<float> insight = {1.0f, 0.0f};
  // cos 50° = 0.643 (in), cos 54° = 0.588 (out), equal angles keep order.
  const std::vector<std::pair<std::string, double>> angles = {
      {"far", 54}, {"e1", 10}, {"e2", 50}, {"e3", 0}, {"e4", 10}, {"e5", 30}, {"e6", 40}, {"self", 0}};
  std::vector<std::vector<float>> vecs;
  for (const auto& a : angles) vecs.push_back(at_angle(a.second));
  std::vector<Specific> specifics;
  for (std::size_t i = 0; i < angles.size(); ++i) specifics.push_back({angles[i].first, vecs[i]});
  const std::vector<float> short_vec = {1.0f};
  specifics.push_back({"short", short_vec});

  const std::vector<Json> edges = derive_summarizes_edges("self", insight, specifics);
  std::vector<std::string> dst;
  for (const Json& e : edges) dst.push_back(e["dst"]);
  // Six entries pass the threshold: e3 at 1.0, e1 and e4 at 0.985, e5 at 0.866, e6 at 0.766 and e2
  // at 0.643, which falls to the cap of five. "self" would tie with e3 but carries the new id, and
  // "short" has one component instead of two.
  EXPECT_EQ(dst, (std::vector<std::string>{"e3", "e1", "e4", "e5", "e6"}));
  EXPECT_EQ(edges[0]["src"], "self");
  EXPECT_EQ(edges[0]["rel"], "summarizes");
  EXPECT_EQ(edges[0]["fact_id"], "self");
  EXPECT_EQ(edges[0]["provenance"], (Json{{"source", "reflection"}}));

  EXPECT_TRUE(derive_summarizes_edges("x", insight, {}).empty());
}

}  // namespace
}  // namespace tamberlow::event_web
