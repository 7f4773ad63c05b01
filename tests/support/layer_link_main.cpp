// The program each layer of the boot manager is linked into whole, with
// only the layers it names (tests/CMakeLists.txt): it runs nothing, its link
// is the test.
int main() { return 0; }
