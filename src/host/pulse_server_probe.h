#pragma once

namespace kestrovane {

// Whether the client library, asked for its default server, could find one: a server named in the
// environment or a client configuration file, the X11 display (which can name one, or run one on
// its host), or a socket in one of the places the library looks. Without any of these a connection
// cannot succeed (autospawn is off), so the library need not be loaded to find that out. A few
// file look-ups; nothing is loaded or connected.
bool defaultServerMayExist();

}  // namespace kestrovane
