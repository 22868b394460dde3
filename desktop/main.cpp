// corvane-desktop: the till in a window of its own.
#include "desktop/desktop.h"

int main(int argc, char** argv) { return cv::desktop::Main(argc, argv); }
