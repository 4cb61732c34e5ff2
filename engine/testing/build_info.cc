// The test-helper library is built from every source in this folder; this
// file keeps it a valid library target whatever else the folder holds.
namespace tamberlow::testing {}
