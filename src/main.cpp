#include "host/startup.h"

int main() { return verdok::host::start(); }
