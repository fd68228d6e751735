/*
 * Exits with the status of run, which lets no exception reach main.
 */
#include "greeting.hpp"

int main() {
    return hello::run();
}
