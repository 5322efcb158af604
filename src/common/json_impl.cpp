// Boost.JSON compiled once, here, where no compiled Boost.JSON library is
// linked (the Windows cross build takes Boost from headers alone).
#include <boost/json/src.hpp>
