// Keeps the test-helper library non-empty until its helpers land.
namespace tamberlow::testing {}
