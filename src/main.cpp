#include "lib.h"

int main() { orvanite::lib::run(); }
