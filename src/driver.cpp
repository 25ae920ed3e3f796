// driver.cpp: placeholder command driver until the front end lands.
#include "ku.h"

int ku_main(int, char**) { return 1; }
