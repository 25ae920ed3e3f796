// platform_alone.cpp: the entry of a program made of the platform library
// alone, whose link shows that the library needs nothing of the layers above.
int main() { return 0; }
