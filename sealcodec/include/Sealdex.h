/*
 * Sealdex: DER codec of the electronic seal and of the structures that sign
 * with it.
 *
 * Records are plain C structs. Byte strings are {length, bytes}; bit strings
 * are {bitLength, bytes}; SEQUENCE OF members are ElementLists. Whatever a
 * decode attaches to a record belongs to the codec and is released by the
 * matching Free export; the top record itself belongs to the caller.
 *
 * Results: 0 success, -1 the encode or decode failed, -2 no memory for the
 * output buffer of an Encode export (or for a list builder's allocation).
 */
#ifndef SEALDEX_H
#define SEALDEX_H

#include <stdint.h>

#if defined(SEALDEX_BUILDING)
#define SEALDEX_API __attribute__((visibility("default")))
#else
#define SEALDEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* OCTET STRING, IA5String, UTF8String, UTCTime and OBJECT IDENTIFIER contents.
 * Octets the decoder makes for strings carry one NUL after `length` bytes
 * (not counted); OID contents carry none. */
typedef struct SealOctets {
  uint32_t length;
  uint8_t* bytes;
} SealOctets;

/* BIT STRING: ceil(bitLength / 8) octets, first bit in the high bit of bytes[0]. */
typedef struct SealBits {
  int32_t bitLength;
  uint8_t* bytes;
} SealBits;

typedef struct ElementListNode {
  struct ElementListNode* prev;
  struct ElementListNode* next;
  void* data;
  /* followed by the list's elementSize bytes of storage owned by the node */
} ElementListNode;

typedef struct ElementList {
  ElementListNode* first;
  ElementListNode* last;
  ElementListNode* current;
  int32_t count;
  int32_t elementSize;
} ElementList;

typedef struct SealHeaderRecord {
  SealOctets id;      /* IA5String */
  int32_t version;    /* INTEGER */
  SealOctets vid;     /* IA5String */
} SealHeaderRecord;

typedef struct SealPropertyRecord {
  int32_t type;            /* INTEGER */
  SealOctets name;         /* UTF8String in DER, GB18030 in memory */
  ElementList* certList;   /* SEQUENCE OF OCTET STRING: elements are SealOctets */
  SealOctets createDate;   /* UTCTime */
  SealOctets validStart;   /* UTCTime */
  SealOctets validEnd;     /* UTCTime */
} SealPropertyRecord;

typedef struct SealPictureRecord {
  SealOctets type;   /* IA5String */
  SealOctets data;   /* OCTET STRING */
  int32_t width;     /* INTEGER */
  int32_t height;    /* INTEGER */
} SealPictureRecord;

typedef struct ExtDataRecord {
  SealOctets extnID;     /* OBJECT IDENTIFIER contents */
  uint8_t* critical;     /* BOOLEAN OPTIONAL: one-byte cell, null when absent */
  SealOctets extnValue;  /* OCTET STRING */
} ExtDataRecord;

typedef struct SealInfoRecord {
  SealHeaderRecord* header;
  SealOctets esID;                /* IA5String */
  SealPropertyRecord* property;
  SealPictureRecord* picture;
  ElementList* extDatas;          /* OPTIONAL SEQUENCE OF ExtDataRecord, null when absent */
} SealInfoRecord;

typedef struct SealSignInfoRecord {
  SealOctets cert;                /* OCTET STRING */
  SealOctets signatureAlgorithm;  /* OBJECT IDENTIFIER contents */
  SealBits signData;              /* BIT STRING */
} SealSignInfoRecord;

typedef struct SealRecord {
  SealInfoRecord* esealInfo;
  SealSignInfoRecord* signInfo;
} SealRecord;

typedef struct SealSignRecord {
  SealInfoRecord* esealInfo;
  SealOctets cert;                /* OCTET STRING */
  SealOctets signatureAlgorithm;  /* OBJECT IDENTIFIER contents */
} SealSignRecord;

typedef struct SignDataRecord {
  int32_t version;                /* INTEGER */
  SealRecord* eseal;
  SealBits timeInfo;              /* BIT STRING */
  SealBits dataHash;              /* BIT STRING */
  SealOctets propertyInfo;        /* OCTET STRING */
  SealOctets cert;                /* OCTET STRING */
  SealOctets signatureAlgorithm;  /* OBJECT IDENTIFIER contents */
} SignDataRecord;

typedef struct SignRecord {
  SignDataRecord* toSign;
  SealBits signature;             /* BIT STRING */
} SignRecord;

SEALDEX_API int32_t SealdexDerInit(int32_t blockSize);
SEALDEX_API int32_t SealdexDerFinalize(void);

SEALDEX_API int32_t SealdexDerSealEncode(const SealRecord* rec, uint8_t** out, int32_t* outLen);
SEALDEX_API int32_t SealdexDerSealDecode(const uint8_t* der, int32_t len, SealRecord* rec);
SEALDEX_API int32_t SealdexDerSealFree(SealRecord* rec);

SEALDEX_API int32_t SealdexDerSealSignEncode(const SealSignRecord* rec, uint8_t** out, int32_t* outLen);
SEALDEX_API int32_t SealdexDerSealSignDecode(const uint8_t* der, int32_t len, SealSignRecord* rec);
SEALDEX_API int32_t SealdexDerSealSignFree(SealSignRecord* rec);

SEALDEX_API int32_t SealdexDerSignDataEncode(const SignDataRecord* rec, uint8_t** out, int32_t* outLen);
SEALDEX_API int32_t SealdexDerSignDataDecode(const uint8_t* der, int32_t len, SignDataRecord* rec);
SEALDEX_API int32_t SealdexDerSignDataFree(SignDataRecord* rec);

SEALDEX_API int32_t SealdexDerSignEncode(const SignRecord* rec, uint8_t** out, int32_t* outLen);
SEALDEX_API int32_t SealdexDerSignDecode(const uint8_t* der, int32_t len, SignRecord* rec);
SEALDEX_API int32_t SealdexDerSignFree(SignRecord* rec);

/* Releases *p when it is not null and sets *p to null; returns p. */
SEALDEX_API uint8_t** SealdexDerFree(uint8_t** p);

/* multiString: NUL-terminated strings ended by an empty string. The elements
 * (SealOctets) point into multiString, which must outlive the list. */
SEALDEX_API int32_t SealdexDerSetCertIDList(const char* multiString, ElementList** out);
SEALDEX_API int32_t SealdexDerGetCertIDList(void);
SEALDEX_API int32_t SealdexDerFreeCertIDList(ElementList* list);

SEALDEX_API int32_t SealdexDerSetCertList(const uint8_t* cert, int32_t len, ElementList** io);
SEALDEX_API int32_t SealdexDerFreeCertList(ElementList* list);

SEALDEX_API int32_t SealdexDerSetExtDataList(const uint8_t* extnID, int32_t idLen, int32_t critical,
                                             const uint8_t* value, int32_t valueLen, ElementList** io);
SEALDEX_API int32_t SealdexDerFreeExtDataList(ElementList* list);

#ifdef __cplusplus
}
#endif

#endif /* SEALDEX_H */
