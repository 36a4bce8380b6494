/*
 * Hands the whole run to qel_app::main.
 */
#include "qel_app/shell/boot.hpp"

// Once that call returns, the exit status is 0.
int main() { qel_app::main(); }
