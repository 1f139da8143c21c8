/*
 * Program entry: runs the application and returns its exit status.
 */
#include "lib.h"

int main() { return orvanite::lib::run(); }
