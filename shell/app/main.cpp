#include "platform/gtk/app.hpp"

// Command-line arguments and the environment are not read.
int main() { return corvane::gtk::run(); }
