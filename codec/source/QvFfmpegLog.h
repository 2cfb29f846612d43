// Routes FFmpeg's own messages (for instance the failing hardware-encoder probes) into the
// program's log instead of the console.
#pragma once

// Installs the route once per process; later calls do nothing.
void QvRouteFfmpegLog();
