// A network namespace of the test process's own, for servers that must listen on fixed ports
// (80, 443) without meeting another test run's.
#pragma once

// Moves the calling process into a new network namespace and brings its loopback up. Threads
// made later share it, and so do programs the process starts. False without the right to (not
// root) or when the loopback cannot be brought up.
bool EnterPrivateNetwork();
