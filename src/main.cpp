#include "listener.h"

int main()
{
    // Catching unwinds the server first, so that the socket file it arranged to
    // remove is removed; the rethrow still ends the process.
    try {
        return tidelark::runServer(tidelark::sockPath);
    } catch (...) {
        throw;
    }
}
