#pragma once

namespace tidelark {

// Raises the soft limit on open descriptors to the hard one, so that the
// machine's limit and not the default decides how many clients fit.
void raiseDescriptorLimit();

// Opens /dev/null on any closed standard descriptor. Otherwise its number
// would go to the next descriptor opened, such as a client's socket, which
// would then receive what is meant for standard output or error.
void openStandardDescriptors();

} // namespace tidelark
