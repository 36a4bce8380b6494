#include "qel_app/boot.hpp"

int main() { qel_app::main(); }
