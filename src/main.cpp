// Program entry: the behaviour classes on whichever UI backend the executable links.

#include "AppDelegate.h"
#include "ViewController.h"
#include "platform/Application.h"

#include <memory>

int main(int argc, char* argv[])
{
    platform::ApplicationMain(argc, argv, platform::InterfaceClasses {
        .makeApplicationDelegate = [] { return std::make_shared<AppDelegate>(); },
        .makeViewController = [] { return std::make_shared<ViewController>(); },
    });
    return 0;
}
