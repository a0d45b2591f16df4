// The program that holds the test programs' precompiled header: it compiles
// GoogleTest's headers once with the flags every test program shares.
int main() { return 0; }
