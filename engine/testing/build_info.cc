// Keeps the test-helper library buildable while it has no other sources.
namespace tamberlow::testing {}
