#include "TovinMacOSBridge/TovinMacOSBridgeApp.hpp"

int main() { return tovin::TovinMacOSBridgeApp::main(); }
