// permessage-deflate through the network library's own extension, with the relay's sizes for
// its compressor and a record of messages whose compressed form is still being written.
#pragma once
#include <libwebsockets.h>

/** The extension list for the context: permessage-deflate when [network] compression is on,
 *  else an empty list. Reads g_compression, so call it after the configuration is read. The
 *  service thread. */
const struct lws_extension *compression_extensions();
