// Keeps the test-helper library non-empty whatever else is built into it.
namespace tamberlow::testing {}
