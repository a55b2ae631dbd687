// The C contract of the controller's target utility library, libqel_emb.so.5.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The product identifier of this controller. The stand-in reads it from the
/// environment variable "QELTARGETID" ("0x76" or "118"), 0x76 when it is
/// absent or not a number that fits 32 bits.
uint32_t GetTargetID(void);

/// Fills the six bytes at `mac` with the address in the environment variable
/// "QELMACADDRESS" ("02:1A:2B:3C:4D:5E", either case) when it holds one; "none"
/// there plays a controller whose address cannot be read. Else with the
/// Ethernet address of the interface that holds the default IPv4
/// route. Non-zero only when all six were filled; on failure `mac` is left
/// untouched.
int32_t GetDefaultMACAddress(uint8_t* mac);

#ifdef __cplusplus
}
#endif
