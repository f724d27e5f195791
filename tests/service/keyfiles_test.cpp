// File, seal and challenge-pool commands against the middleware double: the
// calls and their arguments, the members of each reply in their order, the
// provisional parameter message and the failures of a first call.
#include <string>

#include "cmdfixture.h"

using svtest::CommandTest;

using KeyFileCommands = CommandTest;

// These WS_ replies carry Result, ResultMsg and Status in a set order, and here Result and Status
// both hold the middleware's return. A failing GetTKRemainNum leaves out RemainNum and Random.
TEST_F(KeyFileCommands, ChallengePool) {
  // importTKRandom passes the Random text and its length (4) as they are. A missing or non-text
  // Random gives Status 87 before ResultMsg, the reverse of the normal order. deleteTKRandom
  // without UserPin and getTKRandomNum without DeviceName reply with FunName alone. RemainNum
  // prints 4000000000 unsigned.
  expectCases({
      {R"({"FunName":"WS_importTKRandom","DeviceName":"K","UserPin":"1","Random":"ABCD"})", "",
       "ZVCtrl_WriteTKFile K 1 ABCD 4 &0", R"({"FunName":"WS_importTKRandom","Result":0,"ResultMsg":"","Status":0})"},
      {R"({"FunName":"WS_importTKRandom","DeviceName":"K","UserPin":"1","Random":"ABCD"})",
       "ZVCtrl_WriteTKFile rv=0x2F000030", "ZVCtrl_WriteTKFile K 1 ABCD 4 &0",
       R"({"FunName":"WS_importTKRandom","Result":788529200,"ResultMsg":"","Status":788529200})"},
      // An absent key, or a pool that is not text: the parameter-error pair.
      {R"({"FunName":"WS_importTKRandom","DeviceName":"K","UserPin":"1"})", "", "",
       R"({"FunName":"WS_importTKRandom","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_importTKRandom","DeviceName":"K","UserPin":"1","Random":12})", "", "",
       R"({"FunName":"WS_importTKRandom","Status":87,"ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_deleteTKRandom","DeviceName":"K","UserPin":"1"})", "ZVCtrl_DeleteTKFile rv=5",
       "ZVCtrl_DeleteTKFile K 1 &0", R"({"FunName":"WS_deleteTKRandom","Result":5,"ResultMsg":"","Status":5})"},
      {R"({"FunName":"WS_deleteTKRandom","DeviceName":"K"})", "", "", R"({"FunName":"WS_deleteTKRandom"})"},
      {R"({"FunName":"WS_getTKRandomNum","DeviceName":"K"})", "ZVCtrl_GetTKRemainNum u32.0=4000000000",
       "ZVCtrl_GetTKRemainNum K &0",
       R"({"FunName":"WS_getTKRandomNum","Result":0,"ResultMsg":"","Status":0,"RemainNum":4000000000,"Random":""})"},
      {R"({"FunName":"WS_getTKRandomNum","DeviceName":"K"})", "ZVCtrl_GetTKRemainNum rv=0x0A000031 u32.0=3",
       "ZVCtrl_GetTKRemainNum K &0",
       R"({"FunName":"WS_getTKRandomNum","Result":167772209,"ResultMsg":"","Status":167772209})"},
      {R"({"FunName":"WS_getTKRandomNum"})", "", "", R"({"FunName":"WS_getTKRandomNum"})"},
  });
}

// bPaddingZ picks the signing Type: true gives 131073 and false gives 131074. Without it, or with
// a PIN that is not text, the reply is FunName alone.
TEST_F(KeyFileCommands, SignedChallenges) {
  // An unscripted call succeeds with empty outputs, so this request signs an empty pool entry
  // unless ReadTKFile is scripted.
  const char* plain = R"({"FunName":"WS_signTKRandom","DeviceName":"K","UserPin":"1","bPaddingZ":false})";
  // The pool entry and its index (u32.0) go into Random and Index, and the entry goes to
  // SignDatByName_Pin as the data. A signing failure leaves out Signature, Index and Random and
  // puts the return in Status. A pool failure gives the decimal code in ResultMsg and makes no
  // signing call.
  expectCases({
      {R"({"FunName":"WS_signTKRandom","DeviceName":"K","UserPin":"1","bPaddingZ":true})",
       "ZVCtrl_ReadTKFile out=0123456789ABCDEF u32.0=7\nZVCtrl_SignDatByName_Pin out=SIG==",
       "ZVCtrl_ReadTKFile K 1 out &0 &0\nZVCtrl_SignDatByName_Pin K 131073 1 0123456789ABCDEF out &0",
       R"({"FunName":"WS_signTKRandom","ResultMsg":"","Status":0,"Signature":"SIG==","Index":7,)"
       R"("Random":"0123456789ABCDEF"})"},
      {plain, "ZVCtrl_ReadTKFile out=R1 u32.0=3", "ZVCtrl_ReadTKFile K 1 out &0 &0\nZVCtrl_SignDatByName_Pin K 131074 1 R1 out &0",
       R"({"FunName":"WS_signTKRandom","ResultMsg":"","Status":0,"Signature":"","Index":3,"Random":"R1"})"},
      // A wrong PIN stops at the pool: no signing, no status pair.
      {plain, "ZVCtrl_ReadTKFile rv=0x2F000030", "ZVCtrl_ReadTKFile K 1 out &0 &0",
       R"({"FunName":"WS_signTKRandom","Status":788529200,"ResultMsg":"get TK Random Failed, error code =788529200"})"},
      {plain, "ZVCtrl_SignDatByName_Pin rv=0x0A000027", "ZVCtrl_ReadTKFile K 1 out &0 &0\nZVCtrl_SignDatByName_Pin K 131074 1  out &0",
       R"({"FunName":"WS_signTKRandom","ResultMsg":"","Status":167772199})"},
      {R"({"FunName":"WS_signTKRandom","DeviceName":"K","UserPin":1,"bPaddingZ":true})", "", "",
       R"({"FunName":"WS_signTKRandom"})"},
      {R"({"FunName":"WS_signTKRandom","DeviceName":"K","UserPin":"1"})", "", "", R"({"FunName":"WS_signTKRandom"})"},
  });
}

// WS_getFileInfo reports the two rights bytes in decimal (0x10 as 16, 0x11 as 17) under the
// members as spelled. A failing enumFiles leaves out FileList even when the double returns text.
TEST_F(KeyFileCommands, DataFiles) {
  // The info and read requests are reused across cases, so only the script changes between them.
  const char* info = R"({"FunName":"WS_getFileInfo","DeviceName":"K","FileName":"F"})";
  const char* read = R"({"FunName":"WS_readFile","DeviceName":"K","FileName":"F"})";
  // A FileSize of 0, a missing FileSize and a null Data are each refused with only ResultMsg and
  // no call. readFile offers the size plus one, so 5 gives &6. A size of 0xFFFFFFFF, where adding
  // one overflows 32 bits, and a size of 153600 are both refused with Status 788529378 before any
  // read. A GetFileInfo failure appears in ResultMsg as 0x-prefixed, eight-digit lower-case hex.
  expectCases({
      {R"({"FunName":"WS_enumFiles","DeviceName":"K"})", "ZVCtrl_EnumFiles out=A|B", "ZVCtrl_EnumFiles K out",
       R"({"FunName":"WS_enumFiles","ResultMsg":"","Status":0,"FileList":"A|B","Result":true})"},
      {R"({"FunName":"WS_enumFiles","DeviceName":"K"})", "ZVCtrl_EnumFiles rv=9 out=A", "ZVCtrl_EnumFiles K out",
       R"({"FunName":"WS_enumFiles","ResultMsg":"","Status":9,"Result":false})"},
      {info, "ZVCtrl_GetFileInfo filesize=300 rights=0x10,0x11", "ZVCtrl_GetFileInfo K F attr",
       R"({"FunName":"WS_getFileInfo","ResultMsg":"","Status":0,"FileSize":300,"ReadRigtht":16,"WriteRigtht":17,)"
       R"("Result":true})"},
      {info, "ZVCtrl_GetFileInfo rv=0x0A000031", "ZVCtrl_GetFileInfo K F attr",
       R"({"FunName":"WS_getFileInfo","ResultMsg":"","Status":167772209,"Result":false})"},
      {R"({"FunName":"WS_createFile","DeviceName":"K","FileName":"F","UserPin":"1","FileSize":16})", "",
       "ZVCtrl_CreateFile K 1 F 16 &0", R"({"FunName":"WS_createFile","ResultMsg":"","Status":0,"Result":true})"},
      {R"({"FunName":"WS_createFile","DeviceName":"K","FileName":"F","UserPin":"1","FileSize":0})", "", "",
       R"({"FunName":"WS_createFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_createFile","DeviceName":"K","FileName":"F","UserPin":"1"})", "", "",
       R"({"FunName":"WS_createFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_deleteFile","DeviceName":"K","FileName":"F","UserPin":"1"})", "ZVCtrl_DeleteFile rv=0x2F000030",
       "ZVCtrl_DeleteFile K 1 F &0",
       R"({"FunName":"WS_deleteFile","ResultMsg":"","Status":788529200,"Result":false})"},
      {R"({"FunName":"WS_writeFile","DeviceName":"K","FileName":"F","UserPin":"1","Data":"hello"})", "",
       "ZVCtrl_WriteFile K 1 F bytes 5 &0", R"({"FunName":"WS_writeFile","ResultMsg":"","Status":0,"Result":true})"},
      {R"({"FunName":"WS_writeFile","DeviceName":"K","FileName":"F","UserPin":"1","Data":null})", "", "",
       R"({"FunName":"WS_writeFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      // The read is offered the size and a byte for the NUL; the text ends at the first NUL.
      {read, "ZVCtrl_GetFileInfo filesize=5\nZVCtrl_ReadFile out=he\\0lo", "ZVCtrl_GetFileInfo K F attr\nZVCtrl_ReadFile K F out &6",
       R"({"FunName":"WS_readFile","ResultMsg":"","Status":0,"Data":"he"})"},
      {read, "ZVCtrl_GetFileInfo rv=0x0A000031", "ZVCtrl_GetFileInfo K F attr",
       R"({"FunName":"WS_readFile","Status":167772209,"ResultMsg":"GetFileInfo Failed, error code: 0x0a000031"})"},
      {read, "ZVCtrl_GetFileInfo filesize=5\nZVCtrl_ReadFile rv=0x0A000027",
       "ZVCtrl_GetFileInfo K F attr\nZVCtrl_ReadFile K F out &6",
       R"({"FunName":"WS_readFile","ResultMsg":"","Status":167772199})"},
      // Sizes a reply cannot carry, the largest among them, are not read.
      {read, "ZVCtrl_GetFileInfo filesize=0xFFFFFFFF", "ZVCtrl_GetFileInfo K F attr",
       R"({"FunName":"WS_readFile","ResultMsg":"","Status":788529378})"},
      {read, "ZVCtrl_GetFileInfo filesize=153600", "ZVCtrl_GetFileInfo K F attr",
       R"({"FunName":"WS_readFile","ResultMsg":"","Status":788529378})"},
      {R"({"FunName":"WS_readFile","DeviceName":"K"})", "", "",
       R"({"FunName":"WS_readFile","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
  });
}

// writeSeal passes Version between the seal name and the data, with the PIN last, and without
// Version it is refused. getSeal offers 102400 bytes and getSealList 256, and a failing getSeal
// leaves out SealData. getSealInfo answers Result -1 with "Not Support yet" without any call, yet
// still refuses a request without InfoType.
TEST_F(KeyFileCommands, Seals) {
  // deleteSeal puts the return in both Result and Status, so 0x2F000030 shows as 788529200 twice.
  expectCases({
      {R"({"FunName":"WS_writeSeal","DeviceName":"K","SealName":"S","UserPin":"1","SealData":"MIIB","Version":4})", "",
       "ZVCtrl_WriteSeal K S 4 MIIB 1 &0", R"({"FunName":"WS_writeSeal","ResultMsg":"","Status":0,"Result":0})"},
      {R"({"FunName":"WS_writeSeal","DeviceName":"K","SealName":"S","UserPin":"1","SealData":"MIIB"})", "", "",
       R"({"FunName":"WS_writeSeal","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_deleteSeal","DeviceName":"K","SealName":"S","UserPin":"1"})", "ZVCtrl_DeleteSeal rv=0x2F000030",
       "ZVCtrl_DeleteSeal K S 1 &0",
       R"({"FunName":"WS_deleteSeal","Result":788529200,"ResultMsg":"","Status":788529200})"},
      {R"({"FunName":"WS_getSeal","DeviceName":"K","SealName":"S"})", "ZVCtrl_GetSeal out=S,4,ABC",
       "ZVCtrl_GetSeal K S out &102400",
       R"({"FunName":"WS_getSeal","Result":0,"ResultMsg":"","Status":0,"SealData":"S,4,ABC"})"},
      {R"({"FunName":"WS_getSeal","DeviceName":"K","SealName":"S"})", "ZVCtrl_GetSeal rv=7 out=S",
       "ZVCtrl_GetSeal K S out &102400", R"({"FunName":"WS_getSeal","Result":7,"ResultMsg":"","Status":7})"},
      {R"({"FunName":"WS_getSealList","DeviceName":"K"})", "ZVCtrl_GetSealList out=A|B", "ZVCtrl_GetSealList K out &256",
       R"({"FunName":"WS_getSealList","Result":0,"ResultMsg":"","Status":0,"SealList":"A|B"})"},
      {R"({"FunName":"WS_getSealList","DeviceName":7})", "", "",
       R"({"FunName":"WS_getSealList","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
      {R"({"FunName":"WS_getSealInfo","DeviceName":"K","SealName":"S","InfoType":"1"})", "", "",
       R"({"FunName":"WS_getSealInfo","Result":-1,"ResultMsg":"Not Support yet"})"},
      {R"({"FunName":"WS_getSealInfo","DeviceName":"K","SealName":"S"})", "", "",
       R"({"FunName":"WS_getSealInfo","ResultMsg":"ERROR_INVALID_PARAMETER"})"},
  });
}
