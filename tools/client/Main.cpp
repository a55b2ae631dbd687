// qelsysapi: the command-line client of a device's System API.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <signal.h>

#include <atomic>
#include <iostream>

#include "client/Commands.h"

namespace {

std::atomic<bool> stopRequested{false};

// The first Ctrl-C ends the command cleanly (watch unregisters); a second one ends the process.
void OnSignal(int) {
    stopRequested = true;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "qelsysapi: libcurl could not start\n";
        return 1;
    }
    xmlInitParser();
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const int status = qel::client::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, stopRequested);
    std::cout.flush();
    xmlCleanupParser();
    curl_global_cleanup();
    return status;
}
