#include "listener.h"

int main()
{
    return tidelark::runServer(tidelark::sockPath);
}
