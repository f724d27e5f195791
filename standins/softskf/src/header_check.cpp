// Compile-time checks of the shared SKF header: the published layouts and a
// function-pointer type that matches every prototype.
#include <skf.h>

#include <type_traits>

// The SKF integer types must all be 4 bytes wide, because every blob size checked after this
// depends on that width.
static_assert(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(DWORD) == 4, "32-bit types");
static_assert(sizeof(VERSION) == 2, "VERSION");
// DEVINFO must equal the plain sum of its fields' sizes, so the struct may hold no padding between
// or after them.
static_assert(sizeof(DEVINFO) == 2 + 64 + 64 + 32 + 32 + 2 + 2 + 8 * 4 + 64, "DEVINFO");
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
static_assert(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
static_assert(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB");
// SKF_ECCCIPHERBLOB_SIZE(16) must give 180, which is fifteen bytes more than the bare struct's
// 165.
static_assert(SKF_ECCCIPHERBLOB_SIZE(16) == 180, "ECCCIPHERBLOB with 16 bytes");
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 8 + 256 + 4 + 256 + 5 * 128, "RSAPRIVATEKEYBLOB");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
static_assert(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
// ENVELOPEDKEYBLOB must be exactly a 12-byte head, a 64-byte field, an ECC public blob (132) and
// an ECC cipher blob (165).
static_assert(sizeof(ENVELOPEDKEYBLOB) == 12 + 64 + 132 + 165, "ENVELOPEDKEYBLOB");

// Asserts that the declared type of each named function equals its PFN_ typedef, so a prototype
// that drifts from its pointer type fails to compile.
#define SKF_CHECK_PFN(name) \
  static_assert(std::is_same<decltype(&name), PFN_##name>::value, #name " type");
// SKF_FUNCTION_LIST expands the check once for each listed name.
SKF_FUNCTION_LIST(SKF_CHECK_PFN)

#define SKF_COUNT_ONE(name) +1
static_assert(0 SKF_FUNCTION_LIST(SKF_COUNT_ONE) == SKF_FUNCTION_COUNT, "92 names");
