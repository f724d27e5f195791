// Files of an application, with their read and write rights.
#include <cstring>

#include "api.h"

using namespace softskf;

extern "C" {

// Creates a zero-filled file of ulFileSize bytes, and its size is fixed here because SKF_WriteFile
// only overwrites inside it. The handle, name and length checks run before the store is touched.
// The login state is read from the handle first, so the update callback can test rights against
// it.
ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szFileName) return SAR_INVALIDPARAMERR;
    if (!validName(szFileName, kMaxNameLen)) return SAR_NAMELENERR;
    Login login = loginOf(*h);
    return updateApp(hApplication, [&](Device& d, Application& a, bool& changed) -> uint32_t {
      // Creating a file needs the application's createFileRights, not the rights given to the new
      // file.
      if (!rightsMet(a.createFileRights, login)) return SAR_USER_NOT_LOGGED_IN;
      if (a.file(szFileName)) return SAR_FILE_ALREADY_EXIST;
      // The sum is widened to 64 bits so it cannot wrap. For example, 100 used plus 4000 requested
      // against 4096 total gives SAR_NO_ROOM.
      if (static_cast<uint64_t>(d.usedSpace()) + ulFileSize > d.totalSpace) return SAR_NO_ROOM;
      File f;
      f.name = szFileName;
      f.readRights = ulReadRights;
      f.writeRights = ulWriteRights;
      f.data.assign(ulFileSize, 0);
      a.files.push_back(std::move(f));
      // Set only on the success path; every earlier return leaves it untouched.
      changed = true;
      return SAR_OK;
    });
  });
}

// Deleting is governed by the file's write rights. Once the name matches, the result is final, and
// no further entries are examined.
ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szFileName) return SAR_INVALIDPARAMERR;
    Login login = loginOf(*h);
    return updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      for (auto it = a.files.begin(); it != a.files.end(); ++it) {
        if (it->name != szFileName) continue;
        if (!rightsMet(it->writeRights, login)) return SAR_USER_NOT_LOGGED_IN;
        // The return right after erase means the invalidated iterator is never advanced.
        a.files.erase(it);
        changed = true;
        return SAR_OK;
      }
      return SAR_FILE_NOT_EXIST;
    });
  });
}

// Lists the names in storage order, and putNames fills szFileList and pulSize from them. No login
// is checked.
ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return guarded(__func__, [&]() -> ULONG {
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    std::vector<std::string> names;
    for (const auto& f : v.app->files) names.push_back(f.name);
    return putNames(names, szFileList, pulSize);
  });
}

// Looks the file up by exact name. No rights are checked, so the attributes of a protected file
// can still be read.
ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  return guarded(__func__, [&]() -> ULONG {
    if (!szFileName || !pFileInfo) return SAR_INVALIDPARAMERR;
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    for (const auto& f : v.app->files) {
      if (f.name != szFileName) continue;
      // The whole struct is zeroed first so the name is always terminated. At most sizeof FileName
      // - 1 bytes are copied, and a longer name is cut.
      std::memset(pFileInfo, 0, sizeof *pFileInfo);
      std::memcpy(pFileInfo->FileName, f.name.data(), std::min(f.name.size(), sizeof pFileInfo->FileName - 1));
      // FileSize is the data length, which is the size given at creation.
      pFileInfo->FileSize = static_cast<ULONG>(f.data.size());
      pFileInfo->ReadRights = f.readRights;
      pFileInfo->WriteRights = f.writeRights;
      return SAR_OK;
    }
    return SAR_FILE_NOT_EXIST;
  });
}

// Reads up to ulSize bytes from ulOffset, and a request past the end is shortened rather than
// refused. For example, a 10-byte file with offset 6 and size 8 gives n = min(8, 4) = 4.
ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen) {
  return guarded(__func__, [&]() -> ULONG {
    if (!szFileName || !pulOutLen) return SAR_INVALIDPARAMERR;
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    for (const auto& f : v.app->files) {
      if (f.name != szFileName) continue;
      if (!rightsMet(f.readRights, loginOf(*v.h))) return SAR_USER_NOT_LOGGED_IN;
      // An offset equal to the size is accepted and yields zero bytes; only an offset beyond it is
      // an error.
      if (ulOffset > f.data.size()) return SAR_INDATALENERR;
      size_t n = std::min<size_t>(ulSize, f.data.size() - ulOffset);
      return putBytes(f.data.data() + ulOffset, n, pbOutData, pulOutLen);
    }
    return SAR_FILE_NOT_EXIST;
  });
}

// Overwrites ulSize bytes at ulOffset inside the existing data, and never extends the file.
ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    // A null pbData is allowed only when ulSize is zero. That call writes nothing, but it still
    // needs the file and its write rights.
    if (!szFileName || (!pbData && ulSize)) return SAR_INVALIDPARAMERR;
    Login login = loginOf(*h);
    return updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      File* f = a.file(szFileName);
      if (!f) return SAR_FILE_NOT_EXIST;
      if (!rightsMet(f->writeRights, login)) return SAR_USER_NOT_LOGGED_IN;
      // The sum is taken in 64 bits so it cannot wrap. For example, offset 8 and size 4 on a
      // 10-byte file gives 12 > 10, which is SAR_INDATALENERR.
      if (static_cast<uint64_t>(ulOffset) + ulSize > f->data.size()) return SAR_INDATALENERR;
      if (ulSize) std::memcpy(f->data.data() + ulOffset, pbData, ulSize);
      // changed is set even for a zero-length write.
      changed = true;
      return SAR_OK;
    });
  });
}

}  // extern "C"
