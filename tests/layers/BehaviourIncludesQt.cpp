// Must not compile: the behaviour sees the platform interfaces only. Built with the behaviour's
// own flags by the test behaviour_cannot_include_qt, which passes when the Qt header is missing.
#include "platform/qt/OutputView.h"
