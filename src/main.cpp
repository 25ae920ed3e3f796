// main.cpp: the program's entry; the command driver does the work.
#include "ku.h"

int main(int argc, char** argv) { return ku_main(argc, argv); }
