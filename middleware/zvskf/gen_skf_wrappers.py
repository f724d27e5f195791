#!/usr/bin/env python3
"""Writes the logging wrappers of CDemlonSkf (DemlonSkFunc.cpp and the
declarations DemlonSkFunc.inc) from the table below.

Run from this folder after changing the table:  python3 gen_skf_wrappers.py
(an argument names another folder to write into; the tests use it to compare).

A parameter is "TYPE NAME:KIND[:ARG]". Kinds:
  h        handle in                  "NAME = 0x%08x[in]"
  x / d    number in, hex / decimal   "NAME = 0x%08x[in]" / "NAME = %d[in]"
  s        text in                    "NAME = %s[in]"
  pin      PIN text in                named, value never logged
  b:LEN    bytes in                   hex dump "NAME[in]"
  pt:LEN   data to encrypt or store   length only, never dumped
  key:LEN  key bytes in               named with length, never dumped
  blob     record in                  hex dump of the record
  sec      secret record in           named, never dumped
  cipher   ECCCIPHERBLOB in           hex dump of header and cipher text
  param    BLOCKCIPHERPARAM by value  IV length, padding and feedback bits
  sigin    ECCSIGNATUREBLOB in        "NAME->r = %s[in]", "NAME->s = %s[in]"
  n        ULONG* length, in and out  "*NAME = %d[in]" and "*NAME = %d[out]"
  H        handle out                 "NAME = 0x%08x[out]"
  u        ULONG* out                 "*NAME = %d[out]"
  L:LEN    name list out              "NAME = %s[out]"
  ob:LEN   bytes out                  hex dump "NAME[out]"
  plain:LEN  decrypted bytes out      length only, never dumped
  oblob    record out                 hex dump of the record
  ocipher  ECCCIPHERBLOB out          hex dump of header and cipher text
  sig      ECCSIGNATUREBLOB out       "NAME->r = %s[out]", "NAME->s = %s[out]"
  devinfo  DEVINFO out                label, serial number and capacities
  fattr    FILEATTRIBUTE out          name, size and rights
  r        retry count out            "*NAME = %d" after a failed call
"""

import os
import sys

# (function, parameters); the order is the order of use in the middleware.
TABLE = [
    ("EnumDev", ["BOOL bPresent:d", "LPSTR szNameList:L:pulSize", "ULONG* pulSize:n"]),
    ("ConnectDev", ["LPSTR szName:s", "DEVHANDLE* phDev:H"]),
    ("DisConnectDev", ["DEVHANDLE hDev:h"]),
    ("GetDevInfo", ["DEVHANDLE hDev:h", "DEVINFO* pDevInfo:devinfo"]),
    ("DevAuth", ["DEVHANDLE hDev:h", "BYTE* pbAuthData:key:ulLen", "ULONG ulLen:d"]),
    ("GenRandom", ["DEVHANDLE hDev:h", "BYTE* pbRandom:ob:&ulRandomLen", "ULONG ulRandomLen:d"]),
    ("SetSymmKey", ["DEVHANDLE hDev:h", "BYTE* pbKey:key:16", "ULONG ulAlgID:x", "HANDLE* phKey:H"]),
    ("EncryptInit", ["HANDLE hKey:h", "BLOCKCIPHERPARAM EncryptParam:param"]),
    ("Encrypt", ["HANDLE hKey:h", "BYTE* pbData:pt:ulDataLen", "ULONG ulDataLen:d",
                 "BYTE* pbEncryptedData:ob:pulEncryptedLen", "ULONG* pulEncryptedLen:n"]),
    ("ChangePIN", ["HAPPLICATION hApplication:h", "ULONG ulPINType:d", "LPSTR szOldPin:pin",
                   "LPSTR szNewPin:pin", "ULONG* pulRetryCount:r"]),
    ("VerifyPIN", ["HAPPLICATION hApplication:h", "ULONG ulPINType:d", "LPSTR szPIN:pin",
                   "ULONG* pulRetryCount:r"]),
    ("GetPINInfo", ["HAPPLICATION hApplication:h", "ULONG ulPINType:d", "ULONG* pulMaxRetryCount:u",
                    "ULONG* pulRemainRetryCount:u", "BOOL* pbDefaultPin:u"]),
    ("RemoteUnblockPIN", ["DEVHANDLE hDev:h", "LPSTR szUnblockCode:pin", "ULONG* pulRetryCount:r"]),
    ("ClearSecureState", ["HAPPLICATION hApplication:h"]),
    ("CreateApplication", ["DEVHANDLE hDev:h", "LPSTR szAppName:s", "LPSTR szAdminPin:pin",
                           "DWORD dwAdminPinRetryCount:d", "LPSTR szUserPin:pin",
                           "DWORD dwUserPinRetryCount:d", "DWORD dwCreateFileRights:x",
                           "HAPPLICATION* phApplication:H"]),
    ("EnumApplication", ["DEVHANDLE hDev:h", "LPSTR szAppName:L:pulSize", "ULONG* pulSize:n"]),
    ("DeleteApplication", ["DEVHANDLE hDev:h", "LPSTR szAppName:s"]),
    ("OpenApplication", ["DEVHANDLE hDev:h", "LPSTR szAppName:s", "HAPPLICATION* phApplication:H"]),
    ("CloseApplication", ["HAPPLICATION hApplication:h"]),
    ("CreateContainer", ["HAPPLICATION hApplication:h", "LPSTR szContainerName:s",
                         "HCONTAINER* phContainer:H"]),
    ("DeleteContainer", ["HAPPLICATION hApplication:h", "LPSTR szContainerName:s"]),
    ("OpenContainer", ["HAPPLICATION hApplication:h", "LPSTR szContainerName:s",
                       "HCONTAINER* phContainer:H"]),
    ("CloseContainer", ["HCONTAINER hContainer:h"]),
    ("EnumContainer", ["HAPPLICATION hApplication:h", "LPSTR szContainerName:L:pulSize",
                       "ULONG* pulSize:n"]),
    ("GetContainerType", ["HCONTAINER hContainer:h", "ULONG* pulContainerType:u"]),
    ("CreateFile", ["HAPPLICATION hApplication:h", "LPSTR szFileName:s", "ULONG ulFileSize:d",
                    "ULONG ulReadRights:x", "ULONG ulWriteRights:x"]),
    ("DeleteFile", ["HAPPLICATION hApplication:h", "LPSTR szFileName:s"]),
    ("EnumFiles", ["HAPPLICATION hApplication:h", "LPSTR szFileList:L:pulSize", "ULONG* pulSize:n"]),
    ("GetFileInfo", ["HAPPLICATION hApplication:h", "LPSTR szFileName:s", "FILEATTRIBUTE* pFileInfo:fattr"]),
    ("ReadFile", ["HAPPLICATION hApplication:h", "LPSTR szFileName:s", "ULONG ulOffset:d", "ULONG ulSize:d",
                  "BYTE* pbOutData:plain:pulOutLen", "ULONG* pulOutLen:n"]),
    ("WriteFile", ["HAPPLICATION hApplication:h", "LPSTR szFileName:s", "ULONG ulOffset:d",
                   "BYTE* pbData:pt:ulSize", "ULONG ulSize:d"]),
    ("GenRSAKeyPair", ["HCONTAINER hContainer:h", "ULONG ulBitsLen:d", "RSAPUBLICKEYBLOB* pBlob:oblob"]),
    ("GenECCKeyPair", ["HCONTAINER hContainer:h", "ULONG ulAlgId:x", "ECCPUBLICKEYBLOB* pBlob:oblob"]),
    ("ImportRSAKeyPair", ["HCONTAINER hContainer:h", "ULONG ulSymAlgId:x",
                          "BYTE* pbWrappedKey:key:ulWrappedKeyLen", "ULONG ulWrappedKeyLen:d",
                          "BYTE* pbEncryptedData:key:ulEncryptedDataLen", "ULONG ulEncryptedDataLen:d"]),
    ("ImportECCKeyPair", ["HCONTAINER hContainer:h", "PENVELOPEDKEYBLOB pEnvelopedKeyBlob:sec"]),
    ("ImportCertificate", ["HCONTAINER hContainer:h", "BOOL bSignFlag:d", "BYTE* pbCert:b:ulCertLen",
                           "ULONG ulCertLen:d"]),
    ("ExportCertificate", ["HCONTAINER hContainer:h", "BOOL bSignFlag:d", "BYTE* pbCert:ob:pulCertLen",
                           "ULONG* pulCertLen:n"]),
    ("ExportPublicKey", ["HCONTAINER hContainer:h", "BOOL bSignFlag:d", "BYTE* pbBlob:ob:pulBlobLen",
                         "ULONG* pulBlobLen:n"]),
    ("ECCSignData", ["HCONTAINER hContainer:h", "BYTE* pbData:b:ulDataLen", "ULONG ulDataLen:d",
                     "PECCSIGNATUREBLOB pSignature:sig"]),
    ("ECCVerify", ["DEVHANDLE hDev:h", "ECCPUBLICKEYBLOB* pECCPubKeyBlob:blob", "BYTE* pbData:b:ulDataLen",
                   "ULONG ulDataLen:d", "PECCSIGNATUREBLOB pSignature:sigin"]),
    ("ExtECCEncrypt", ["DEVHANDLE hDev:h", "ECCPUBLICKEYBLOB* pECCPubKeyBlob:blob",
                       "BYTE* pbPlainText:pt:ulPlainTextLen", "ULONG ulPlainTextLen:d",
                       "PECCCIPHERBLOB pCipherText:ocipher"]),
    ("ECCDecrypt", ["HCONTAINER hContainer:h", "PECCCIPHERBLOB pCipherText:cipher",
                    "BYTE* pbPlainText:plain:pulPlainTextLen", "ULONG* pulPlainTextLen:n"]),
    ("PrvKeyDecrypt", ["HCONTAINER hContainer:h", "ULONG ulKeySpec:d", "PECCCIPHERBLOB pCipherText:cipher",
                       "BYTE* pbPlainText:plain:pulPlainTextLen", "ULONG* pulPlainTextLen:n"]),
    ("DigestInit", ["DEVHANDLE hDev:h", "ULONG ulAlgID:x", "ECCPUBLICKEYBLOB* pPubKey:blob",
                    "unsigned char* pucID:b:ulIDLen", "ULONG ulIDLen:d", "HANDLE* phHash:H"]),
    ("Digest", ["HANDLE hHash:h", "BYTE* pbData:b:ulDataLen", "ULONG ulDataLen:d",
                "BYTE* pbHashData:ob:pulHashLen", "ULONG* pulHashLen:n"]),
    ("CloseHandle", ["HANDLE hHandle:h"]),
    ("Decrypt", ["HANDLE hKey:h", "BYTE* pbEncryptedData:b:ulEncryptedLen", "ULONG ulEncryptedLen:d",
                 "BYTE* pbData:plain:pulDataLen", "ULONG* pulDataLen:n"]),
    ("DecryptInit", ["HANDLE hKey:h", "BLOCKCIPHERPARAM DecryptParam:param"]),
    ("ImportSessionKey", ["HCONTAINER hContainer:h", "ULONG ulAlgId:x", "BYTE* pbWrapedData:key:ulWrapedLen",
                          "ULONG ulWrapedLen:d", "HANDLE* phKey:H"]),
    ("EncryptUpdate", ["HANDLE hKey:h", "BYTE* pbData:pt:ulDataLen", "ULONG ulDataLen:d",
                       "BYTE* pbEncryptedData:ob:pulEncryptedLen", "ULONG* pulEncryptedLen:n"]),
    ("EncryptFinal", ["HANDLE hKey:h", "BYTE* pbEncryptedData:ob:pulEncryptedDataLen",
                      "ULONG* pulEncryptedDataLen:n"]),
    ("DecryptUpdate", ["HANDLE hKey:h", "BYTE* pbEncryptedData:b:ulEncryptedLen", "ULONG ulEncryptedLen:d",
                       "BYTE* pbData:plain:pulDataLen", "ULONG* pulDataLen:n"]),
    ("DecryptFinal", ["HANDLE hKey:h", "BYTE* pbDecryptedData:plain:pulDecryptedDataLen",
                      "ULONG* pulDecryptedDataLen:n"]),
    ("DigestUpdate", ["HANDLE hHash:h", "BYTE* pbData:pt:ulDataLen", "ULONG ulDataLen:d"]),
    ("DigestFinal", ["HANDLE hHash:h", "BYTE* pHashData:ob:pulHashLen", "ULONG* pulHashLen:n"]),
]

# Texts of their own, in place of the generic lines.
SPECIAL = {
    ("EnumDev", "bPresent"): ('"bPresent = %d[in]"', "bPresent"),
    ("EnumDev", "pulSize:out"): '"*pulSize= %d[out]"',
}

IN_KINDS = {"h", "x", "d", "s", "pin", "b", "pt", "key", "blob", "sec", "cipher", "param", "sigin"}


def parse(p):
    decl, rest = p.split(":", 1)
    parts = rest.split(":")
    kind, arg = parts[0], (parts[1] if len(parts) > 1 else None)
    typ, name = decl.rsplit(" ", 1)
    return typ, name, kind, arg


def param_type(typ, kind):
    # Texts and bytes the wrapper only reads are const for its callers.
    if kind in ("s", "pin") and typ == "LPSTR":
        return "const char*"
    if kind in ("b", "pt", "key") and typ.endswith("*"):
        return "const " + typ
    if kind in ("blob", "sigin") and typ.endswith("*"):
        return "const " + typ
    return typ


def call_arg(typ, name, kind):
    pt = param_type(typ, kind)
    if pt != typ:
        return "const_cast<%s>(%s)" % (typ, name)
    if kind in ("blob", "sigin") and typ.startswith("P"):
        return name
    return name


def length_expr(arg):
    if arg is None:
        return "0"
    if arg.startswith("&"):
        return arg[1:]
    if arg.isdigit():
        return arg
    if arg.startswith("pul"):
        return "(%s ? *%s : 0)" % (arg, arg)
    return arg


def gen_in(fn, typ, name, kind, arg):
    out = []
    if kind == "h":
        out.append('SKFLOG(D, 0, "%s = 0x%%08" PRIxPTR "[in]", reinterpret_cast<uintptr_t>(%s));' % (name, name))
    elif kind == "x":
        out.append('SKFLOG(D, 0, "%s = 0x%%08x[in]", static_cast<unsigned>(%s));' % (name, name))
    elif kind == "d":
        special = SPECIAL.get((fn, name))
        fmt = special[0] if special else '"%s = %%d[in]"' % name
        out.append("SKFLOG(D, 0, %s, static_cast<int>(%s));" % (fmt, name))
    elif kind == "s":
        out.append('SKFLOG(D, 0, "%s = %%s[in]", %s ? %s : "(null)");' % (name, name, name))
    elif kind == "pin":
        out.append('SKFLOG(D, 0, "%s = ******[in]");' % name)
    elif kind == "b":
        out.append('LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(%s), "%s[in]");'
                   % (name, length_expr(arg), name))
    elif kind == "key":
        out.append('SKFLOG(D, 0, "%s = ******[in], length %%d", static_cast<int>(%s));' % (name, length_expr(arg)))
    elif kind == "pt":
        out.append('SKFLOG(D, 0, "%s[in] length:[%%d]", static_cast<int>(%s));' % (name, length_expr(arg)))
    elif kind == "sec":
        out.append('SKFLOG(D, 0, "%s = ******[in]");' % name)
    elif kind == "blob":
        out.append('if (%s) LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(sizeof(*%s)), "%s[in]");'
                   % (name, name, name, name))
    elif kind == "cipher":
        out.append("if (%s) LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(SKF_ECCCIPHERBLOB_SIZE(%s->CipherLen)), \"%s[in]\");"
                   % (name, name, name, name))
    elif kind == "param":
        out.append('SKFLOG(D, 0, "%s.IVLen = %%u, PaddingType = %%u, FeedBitLen = %%u[in]", %s.IVLen, %s.PaddingType, %s.FeedBitLen);'
                   % (name, name, name, name))
    elif kind == "sigin":
        out.append('if (%s) SKFLOG(D, 0, "%s->r = %%s[in]", HexOf(%s->r, sizeof %s->r).c_str());' % (name, name, name, name))
        out.append('if (%s) SKFLOG(D, 0, "%s->s = %%s[in]", HexOf(%s->s, sizeof %s->s).c_str());' % (name, name, name, name))
    elif kind == "n":
        out.append('if (%s) SKFLOG(D, 0, "*%s = %%u[in]", *%s);' % (name, name, name))
    return out


def gen_out(fn, typ, name, kind, arg):
    out = []
    if kind == "H":
        out.append('if (%s) SKFLOG(D, 0, "%s = 0x%%08" PRIxPTR "[out]", reinterpret_cast<uintptr_t>(*%s));'
                   % (name, name, name))
    elif kind == "u":
        out.append('if (%s) SKFLOG(D, 0, "*%s = %%u[out]", *%s);' % (name, name, name))
    elif kind == "n":
        fmt = SPECIAL.get((fn, name + ":out"), '"*%s = %%u[out]"' % name)
        out.append("if (%s) SKFLOG(D, 0, %s, *%s);" % (name, fmt, name))
    elif kind == "L":
        out.append('if (%s) SKFLOG(D, 0, "%s = %%s[out]", %s);' % (name, name, name))
    elif kind == "ob":
        out.append('if (%s) LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(%s), "%s[out]");'
                   % (name, name, length_expr(arg), name))
    elif kind == "plain":
        out.append('SKFLOG(D, 0, "%s = ******[out], length %%d", static_cast<int>(%s));' % (name, length_expr(arg)))
    elif kind == "oblob":
        out.append('if (%s) LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(sizeof(*%s)), "%s[out]");'
                   % (name, name, name, name))
    elif kind == "ocipher":
        out.append("if (%s) LogHexDump(__FILE__, __LINE__, D, %s, static_cast<int>(SKF_ECCCIPHERBLOB_SIZE(%s->CipherLen)), \"%s[out]\");"
                   % (name, name, name, name))
    elif kind == "sig":
        out.append('if (%s) SKFLOG(D, 0, "%s->r = %%s[out]", HexOf(%s->r, sizeof %s->r).c_str());' % (name, name, name, name))
        out.append('if (%s) SKFLOG(D, 0, "%s->s = %%s[out]", HexOf(%s->s, sizeof %s->s).c_str());' % (name, name, name, name))
    elif kind == "devinfo":
        out.append('if (%s) SKFLOG(D, 0, "%s->Label = %%.32s, SerialNumber = %%.32s, Manufacturer = %%.64s[out]", '
                   '%s->Label, %s->SerialNumber, %s->Manufacturer);' % (name, name, name, name, name))
    elif kind == "fattr":
        out.append('if (%s) SKFLOG(D, 0, "%s->FileName = %%.32s, FileSize = %%u, ReadRights = 0x%%08x, WriteRights = 0x%%08x[out]", '
                   '%s->FileName, %s->FileSize, %s->ReadRights, %s->WriteRights);' % (name, name, name, name, name, name))
    return out


def gen_function(fn, params):
    ps = [parse(p) for p in params]
    sig = ", ".join("%s %s" % (param_type(t, k), n) for t, n, k, a in ps)
    args = ", ".join(call_arg(t, n, k) for t, n, k, a in ps)
    lines = ["ULONG CDemlonSkf::SKF_%s(%s) {" % (fn, sig)]
    lines.append("  const zvlog::LineRun logRun;  // the call's lines take the log's news once")
    lines.append('  SKFLOG(D, 0, "CDemlonSkf::SKF_%s");' % fn)
    for t, n, k, a in ps:
        if fn == "ConnectDev" and n == "szName":
            lines.append('  if (szName) SKFLOG(D, 0, "szName = %s[in]", szName);')
            lines.append('  else SKFLOG(D, 0, "szName == NULL[in]");')
            continue
        for l in gen_in(fn, t, n, k, a):
            lines.append("  " + l)
    lines.append("  if (!fn_.SKF_%s) {" % fn)
    lines.append('    SKFLOG(E, 87, "SKF_%s is not in the library");' % fn)
    lines.append("    return 87;")
    lines.append("  }")
    lines.append("  ULONG dwRet = fn_.SKF_%s(%s);" % (fn, args))
    if fn == "ConnectDev":
        lines.append('  SKFLOG(D, dwRet, "SKF_ConnectDev dwRet = 0x%08x dwRet = %d [out]\\n", dwRet, static_cast<int>(dwRet));')
    else:
        lines.append('  SKFLOG(D, dwRet, "dwRet = 0x%08x, %d[out]", dwRet, static_cast<int>(dwRet));')
    if fn == "EnumDev":
        lines.append('  if (dwRet != 0) SKFLOG(E, dwRet, "SKF_EnumDev Error dwRet = 0x%08x", dwRet);')
    outs = []
    retries = []
    for t, n, k, a in ps:
        outs += gen_out(fn, t, n, k, a)
        if k == "r":
            retries.append('if (%s) SKFLOG(D, dwRet, "*%s = %%u", *%s);' % (n, n, n))
    if outs:
        lines.append("  if (dwRet == 0) {")
        lines += ["    " + l for l in outs]
        lines.append("  }")
    if retries:
        lines.append("  if (dwRet != 0) {")
        lines += ["    " + l for l in retries]
        lines.append("  }")
    lines.append("  return dwRet;")
    lines.append("}")
    return lines, "ULONG SKF_%s(%s);" % (fn, sig)


def main():
    here = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    head = "// Written by gen_skf_wrappers.py from its table; edit the table, not this file.\n"
    defs, decls = [], []
    for fn, params in TABLE:
        body, decl = gen_function(fn, params)
        defs.append("\n".join(body))
        decls.append(decl)
    with open(os.path.join(here, "DemlonSkFunc.inc"), "w") as f:
        f.write(head + "// Logging wrappers of the SKF functions the middleware calls (members of CDemlonSkf).\n")
        f.write("\n".join(decls) + "\n")
    with open(os.path.join(here, "DemlonSkFunc.cpp"), "w") as f:
        f.write(head)
        f.write('#include <cinttypes>\n#include <cstdint>\n\n#include "DemlonSkf.h"\n#include "MidLog.h"\n\n')
        f.write("// Keys, PINs, data to be encrypted, file contents and decrypted data are named\n"
                "// in the log with their length, never shown.\n")
        f.write("#define SKFLOG(level, rc, ...) LogWrite(__FILE__, __LINE__, (level), (rc), __VA_ARGS__)\n\n")
        f.write("namespace {\nconstexpr int D = 1;\nconstexpr int E = 4;\n}  // namespace\n\n")
        f.write("\n\n".join(defs) + "\n")
    assert len(TABLE) == 55, len(TABLE)


if __name__ == "__main__":
    main()
