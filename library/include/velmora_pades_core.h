/* C interface of the PAdES signing library. Valid C and C++.
 *
 * The record layouts are part of the interface: 64-bit, little-endian,
 * 8-byte pointers, natural alignment. Every size and offset is asserted
 * below so that a change to a record cannot go unnoticed by either side.
 *
 * Request records are read only. Every pointer a result record holds
 * belongs to the library until the record is handed to its release
 * function.
 */
#ifndef VELMORA_PADES_CORE_H
#define VELMORA_PADES_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VPC_BUILDING_LIBRARY)
#define VPC_API __attribute__((visibility("default")))
#else
#define VPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- enumerations (carried as uint32 / int32 in the records) ---- */

typedef enum VpcHashAlg {
  VPC_HASH_SHA256 = 0,
  VPC_HASH_SHA384 = 1,
  VPC_HASH_SHA512 = 2 /* any other value also means SHA-512 */
} VpcHashAlg;

typedef enum VpcLevel {
  VPC_LEVEL_B_B = 0,
  VPC_LEVEL_B_T = 1,
  VPC_LEVEL_B_LT = 2,
  VPC_LEVEL_B_LTA = 3 /* 4 and above are read as B-B */
} VpcLevel;

typedef enum VpcImageKind {
  VPC_IMAGE_NONE = 0,
  VPC_IMAGE_JPEG = 1,
  VPC_IMAGE_RGBA8 = 2,
  VPC_IMAGE_RGB8 = 3 /* any other value is treated as no image */
} VpcImageKind;

typedef enum VpcResultCode {
  VPC_OK = 0,
  VPC_ERR_CERTIFICATE = 2,
  VPC_ERR_PDF = 3,
  VPC_ERR_CMS = 4,
  VPC_ERR_SIGNATURE = 5,
  VPC_ERR_IO = 6,
  VPC_ERR_INVALID_ARGUMENT = 7,
  VPC_ERR_INTERNAL = 9
} VpcResultCode;

/* ---- request records ---- */

typedef struct VpcTsaSlot {
  const char* url;      /* RFC 3161 service; a slot without a URL is skipped */
  const char* user;     /* HTTP Basic user; used only together with password */
  const char* password; /* HTTP Basic password */
} VpcTsaSlot;

typedef struct VpcTextLine {
  const char* text; /* null draws an empty line */
  float font_size;  /* > 0 size in points; 0, negative or NaN: automatic */
  uint8_t padding0_[4];
} VpcTextLine;

typedef struct VpcWidget {
  uint8_t visible; /* 0: invisible signature, the rest is ignored */
  uint8_t padding0_[3];
  uint32_t image_kind; /* VpcImageKind */
  const uint8_t* image_data;
  uint64_t image_len;
  uint32_t image_width;  /* RGBA8 / RGB8 only */
  uint32_t image_height; /* RGBA8 / RGB8 only */
  float x;               /* left edge, PDF points */
  float y;               /* bottom edge, PDF points */
  float width;
  float height;
  uint32_t page;    /* 1 is the first page */
  int32_t rotation; /* 0..3 quarter turns; anything else: the page's own */
  const VpcTextLine* text_lines;
  uint64_t text_line_count;
} VpcWidget;

typedef struct VpcBioSample {
  int64_t time_ms;
  int32_t x;
  int32_t y;
  float pressure; /* 0 to 1 */
  uint8_t padding0_[4];
} VpcBioSample;

typedef struct VpcBiometric {
  uint8_t present; /* 0: no biometric data, every other field ignored */
  uint8_t padding0_[7];
  const char* public_part;  /* prepared public text */
  const char* private_part; /* prepared private text */
  const VpcBioSample* samples;
  uint64_t sample_count;
  int32_t max_x;
  int32_t max_y;
  const char* hardware;
  const char* software;
  uint8_t has_gps;
  uint8_t padding1_[7];
  double gps_v1;
  double gps_v2;
  double gps_v3;
  float gps_v4;
  uint8_t padding2_[4];
  int64_t gps_v5;
  uint8_t iso19794; /* nonzero: private part as an ISO/IEC 19794-7 record */
  uint8_t padding3_[7];
  const uint8_t* recipient_cert; /* DER; absent when null or length 0 */
  uint64_t recipient_cert_len;
} VpcBiometric;

typedef struct VpcFormField {
  const char* name;  /* an element without a name is skipped */
  const char* value; /* null sets the empty text */
} VpcFormField;

typedef struct VpcSignRequest {
  const uint8_t* pdf_data;
  uint64_t pdf_len;
  const char* pdf_password;
  const char* certificate_thumbprint;
  const uint8_t* pkcs12_data; /* PKCS#12 or PEM */
  uint64_t pkcs12_len;
  const char* pkcs12_password;
  uint32_t hash_alg; /* VpcHashAlg */
  uint8_t padding0_[4];
  const char* reason;
  const char* signer_name;
  VpcTsaSlot tsa[3];
  uint64_t timeout_secs; /* 0 means 15 */
  uint32_t level;        /* VpcLevel requested */
  uint8_t padding1_[4];
  const char* reserved_text1; /* pass null */
  const char* reserved_text2; /* pass null */
  const char* field_name;
  const char* anchor_text;
  float anchor_gap_x;
  float anchor_gap_y;
  VpcWidget widget;
  VpcBiometric biometric;
  uint8_t require_biometric;
  uint8_t padding2_[7];
  const VpcFormField* form_fields;
  uint64_t form_field_count;
  uint32_t docmdp_p; /* 1..3 certify with that permission; else none */
  uint8_t anchor_above;
  uint8_t padding3_[3];
} VpcSignRequest;

/* A DER byte string; arrays of them are certificate chains, signer first. */
typedef struct VpcBytes {
  const uint8_t* data;
  uint64_t len;
} VpcBytes;

/* ---- result records ---- */

typedef struct VpcSignResult {
  int32_t code;   /* VpcResultCode, equal to the return value */
  uint32_t level; /* VpcLevel reached; 0 on failure */
  uint8_t* pdf;   /* signed PDF; null on failure */
  uint64_t pdf_len;
  char* message; /* failure text; null on success */
  uint64_t total_ms;
  uint64_t network_ms;
  uint64_t local_ms;
  uint32_t page_count;
  uint8_t padding0_[4];
  uint64_t mem_start;
  uint64_t mem_peak;
  uint64_t mem_end;
  char* tsa_url;        /* service that issued the signature timestamp */
  uint8_t anchor_found; /* 1 found, 0 not found, 255 no search */
  uint8_t padding1_[7];
} VpcSignResult;

typedef struct VpcSignFileResult {
  int32_t code;
  uint32_t level;
  char* message;
  uint64_t total_ms;
  uint64_t network_ms;
  uint64_t local_ms;
  uint32_t page_count;
  uint8_t padding0_[4];
  uint64_t input_size;
  uint64_t output_size; /* 0 when it cannot be queried */
  uint64_t mem_start;
  uint64_t mem_peak;
  uint64_t mem_end;
  char* tsa_url;
  uint8_t anchor_found;
  uint8_t padding1_[7];
} VpcSignFileResult;

typedef struct VpcDcCmsResult {
  uint8_t* cms; /* DER ContentInfo holding the SignedData */
  uint64_t cms_len;
  char* message;
  int32_t code;
  uint8_t padding0_[4];
} VpcDcCmsResult;

typedef struct VpcCertEntry {
  char* thumbprint; /* hexadecimal SHA-1, as certificate_thumbprint takes it */
  char* subject;
  char* issuer;
  char* valid_from; /* "YYYY-MM-DD hh:mm:ss" UTC; empty when unknown */
  char* valid_to;
  uint8_t is_rsa;
  uint8_t padding0_[7];
} VpcCertEntry;

typedef struct VpcCertList {
  int32_t code;
  uint8_t padding0_[4];
  VpcCertEntry* entries; /* null when count is 0 */
  uint64_t count;
  char* message;
} VpcCertList;

/* Signs for a key the library cannot reach. data is the DER of the signed
 * attributes; the callback hashes it with hash_alg (0 SHA-256, 1 SHA-384,
 * 2 SHA-512) and stores an RSA PKCS#1 v1.5 signature value through sig_out
 * and sig_len_out. It returns 0 on success. The buffer stays the caller's:
 * the library copies it at once and never frees it. */
typedef int32_t (*VpcSignCallback)(uint8_t hash_alg, const uint8_t* data, uint64_t data_len,
                                   uint8_t** sig_out, uint64_t* sig_len_out, void* user_data);

/* ---- exports ---- */

/* Signs the PDF held in request->pdf_data. */
VPC_API int32_t vpc_sign(const VpcSignRequest* request, VpcSignResult* result);

/* Reads input_path, fills the form fields, signs, writes output_path. */
VPC_API int32_t vpc_sign_file(const VpcSignRequest* request, const char* input_path,
                              const char* output_path, VpcSignFileResult* result);

/* As vpc_sign_file, with the caller's chain and callback as signer. */
VPC_API int32_t vpc_sign_remote_file(const VpcSignRequest* request, const VpcBytes* cert_chain,
                                     uint64_t cert_count, VpcSignCallback callback,
                                     void* user_data, const char* input_path,
                                     const char* output_path, VpcSignFileResult* result);

/* Builds a detached CMS SignedData over a ByteRange digest the caller made. */
VPC_API int32_t vpc_dc_build_cms(const uint8_t* byterange_hash, uint64_t hash_len,
                                 const VpcBytes* cert_chain, uint64_t cert_count,
                                 uint32_t hash_alg, const char* tsa_url, const char* tsa_user,
                                 const char* tsa_password, uint64_t timeout_secs,
                                 VpcSignCallback callback, void* user_data,
                                 VpcDcCmsResult* result);

/* Lists the signing certificates of the current user's personal store. */
VPC_API int32_t vpc_list_windows_certificates(VpcCertList* list);

VPC_API void vpc_free_sign_result(VpcSignResult* result);
VPC_API void vpc_free_sign_file_result(VpcSignFileResult* result);
VPC_API void vpc_free_dc_cms(VpcDcCmsResult* result);
VPC_API void vpc_free_cert_list(VpcCertList* list);

/* Library version text, static storage, never released. */
VPC_API const char* vpc_version(void);

/* ---- layout checks ---- */

#ifdef __cplusplus
#define VPC_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VPC_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define VPC_ASSERT_SIZE(T, n) VPC_LAYOUT_ASSERT(sizeof(T) == (n), #T " size")
#define VPC_ASSERT_OFFSET(T, f, n) VPC_LAYOUT_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

VPC_ASSERT_SIZE(VpcTsaSlot, 24);
VPC_ASSERT_OFFSET(VpcTsaSlot, url, 0);
VPC_ASSERT_OFFSET(VpcTsaSlot, user, 8);
VPC_ASSERT_OFFSET(VpcTsaSlot, password, 16);

VPC_ASSERT_SIZE(VpcTextLine, 16);
VPC_ASSERT_OFFSET(VpcTextLine, text, 0);
VPC_ASSERT_OFFSET(VpcTextLine, font_size, 8);

VPC_ASSERT_SIZE(VpcWidget, 72);
VPC_ASSERT_OFFSET(VpcWidget, visible, 0);
VPC_ASSERT_OFFSET(VpcWidget, image_kind, 4);
VPC_ASSERT_OFFSET(VpcWidget, image_data, 8);
VPC_ASSERT_OFFSET(VpcWidget, image_len, 16);
VPC_ASSERT_OFFSET(VpcWidget, image_width, 24);
VPC_ASSERT_OFFSET(VpcWidget, image_height, 28);
VPC_ASSERT_OFFSET(VpcWidget, x, 32);
VPC_ASSERT_OFFSET(VpcWidget, y, 36);
VPC_ASSERT_OFFSET(VpcWidget, width, 40);
VPC_ASSERT_OFFSET(VpcWidget, height, 44);
VPC_ASSERT_OFFSET(VpcWidget, page, 48);
VPC_ASSERT_OFFSET(VpcWidget, rotation, 52);
VPC_ASSERT_OFFSET(VpcWidget, text_lines, 56);
VPC_ASSERT_OFFSET(VpcWidget, text_line_count, 64);

VPC_ASSERT_SIZE(VpcBioSample, 24);
VPC_ASSERT_OFFSET(VpcBioSample, time_ms, 0);
VPC_ASSERT_OFFSET(VpcBioSample, x, 8);
VPC_ASSERT_OFFSET(VpcBioSample, y, 12);
VPC_ASSERT_OFFSET(VpcBioSample, pressure, 16);

VPC_ASSERT_SIZE(VpcBiometric, 136);
VPC_ASSERT_OFFSET(VpcBiometric, present, 0);
VPC_ASSERT_OFFSET(VpcBiometric, public_part, 8);
VPC_ASSERT_OFFSET(VpcBiometric, private_part, 16);
VPC_ASSERT_OFFSET(VpcBiometric, samples, 24);
VPC_ASSERT_OFFSET(VpcBiometric, sample_count, 32);
VPC_ASSERT_OFFSET(VpcBiometric, max_x, 40);
VPC_ASSERT_OFFSET(VpcBiometric, max_y, 44);
VPC_ASSERT_OFFSET(VpcBiometric, hardware, 48);
VPC_ASSERT_OFFSET(VpcBiometric, software, 56);
VPC_ASSERT_OFFSET(VpcBiometric, has_gps, 64);
VPC_ASSERT_OFFSET(VpcBiometric, gps_v1, 72);
VPC_ASSERT_OFFSET(VpcBiometric, gps_v2, 80);
VPC_ASSERT_OFFSET(VpcBiometric, gps_v3, 88);
VPC_ASSERT_OFFSET(VpcBiometric, gps_v4, 96);
VPC_ASSERT_OFFSET(VpcBiometric, gps_v5, 104);
VPC_ASSERT_OFFSET(VpcBiometric, iso19794, 112);
VPC_ASSERT_OFFSET(VpcBiometric, recipient_cert, 120);
VPC_ASSERT_OFFSET(VpcBiometric, recipient_cert_len, 128);

VPC_ASSERT_SIZE(VpcFormField, 16);
VPC_ASSERT_OFFSET(VpcFormField, name, 0);
VPC_ASSERT_OFFSET(VpcFormField, value, 8);

VPC_ASSERT_SIZE(VpcSignRequest, 448);
VPC_ASSERT_OFFSET(VpcSignRequest, pdf_data, 0);
VPC_ASSERT_OFFSET(VpcSignRequest, pdf_len, 8);
VPC_ASSERT_OFFSET(VpcSignRequest, pdf_password, 16);
VPC_ASSERT_OFFSET(VpcSignRequest, certificate_thumbprint, 24);
VPC_ASSERT_OFFSET(VpcSignRequest, pkcs12_data, 32);
VPC_ASSERT_OFFSET(VpcSignRequest, pkcs12_len, 40);
VPC_ASSERT_OFFSET(VpcSignRequest, pkcs12_password, 48);
VPC_ASSERT_OFFSET(VpcSignRequest, hash_alg, 56);
VPC_ASSERT_OFFSET(VpcSignRequest, reason, 64);
VPC_ASSERT_OFFSET(VpcSignRequest, signer_name, 72);
VPC_ASSERT_OFFSET(VpcSignRequest, tsa, 80);
VPC_ASSERT_OFFSET(VpcSignRequest, tsa[1], 104);
VPC_ASSERT_OFFSET(VpcSignRequest, tsa[2], 128);
VPC_ASSERT_OFFSET(VpcSignRequest, timeout_secs, 152);
VPC_ASSERT_OFFSET(VpcSignRequest, level, 160);
VPC_ASSERT_OFFSET(VpcSignRequest, reserved_text1, 168);
VPC_ASSERT_OFFSET(VpcSignRequest, reserved_text2, 176);
VPC_ASSERT_OFFSET(VpcSignRequest, field_name, 184);
VPC_ASSERT_OFFSET(VpcSignRequest, anchor_text, 192);
VPC_ASSERT_OFFSET(VpcSignRequest, anchor_gap_x, 200);
VPC_ASSERT_OFFSET(VpcSignRequest, anchor_gap_y, 204);
VPC_ASSERT_OFFSET(VpcSignRequest, widget, 208);
VPC_ASSERT_OFFSET(VpcSignRequest, biometric, 280);
VPC_ASSERT_OFFSET(VpcSignRequest, require_biometric, 416);
VPC_ASSERT_OFFSET(VpcSignRequest, form_fields, 424);
VPC_ASSERT_OFFSET(VpcSignRequest, form_field_count, 432);
VPC_ASSERT_OFFSET(VpcSignRequest, docmdp_p, 440);
VPC_ASSERT_OFFSET(VpcSignRequest, anchor_above, 444);

VPC_ASSERT_SIZE(VpcBytes, 16);
VPC_ASSERT_OFFSET(VpcBytes, data, 0);
VPC_ASSERT_OFFSET(VpcBytes, len, 8);

VPC_ASSERT_SIZE(VpcSignResult, 104);
VPC_ASSERT_OFFSET(VpcSignResult, code, 0);
VPC_ASSERT_OFFSET(VpcSignResult, level, 4);
VPC_ASSERT_OFFSET(VpcSignResult, pdf, 8);
VPC_ASSERT_OFFSET(VpcSignResult, pdf_len, 16);
VPC_ASSERT_OFFSET(VpcSignResult, message, 24);
VPC_ASSERT_OFFSET(VpcSignResult, total_ms, 32);
VPC_ASSERT_OFFSET(VpcSignResult, network_ms, 40);
VPC_ASSERT_OFFSET(VpcSignResult, local_ms, 48);
VPC_ASSERT_OFFSET(VpcSignResult, page_count, 56);
VPC_ASSERT_OFFSET(VpcSignResult, mem_start, 64);
VPC_ASSERT_OFFSET(VpcSignResult, mem_peak, 72);
VPC_ASSERT_OFFSET(VpcSignResult, mem_end, 80);
VPC_ASSERT_OFFSET(VpcSignResult, tsa_url, 88);
VPC_ASSERT_OFFSET(VpcSignResult, anchor_found, 96);

VPC_ASSERT_SIZE(VpcSignFileResult, 104);
VPC_ASSERT_OFFSET(VpcSignFileResult, code, 0);
VPC_ASSERT_OFFSET(VpcSignFileResult, level, 4);
VPC_ASSERT_OFFSET(VpcSignFileResult, message, 8);
VPC_ASSERT_OFFSET(VpcSignFileResult, total_ms, 16);
VPC_ASSERT_OFFSET(VpcSignFileResult, network_ms, 24);
VPC_ASSERT_OFFSET(VpcSignFileResult, local_ms, 32);
VPC_ASSERT_OFFSET(VpcSignFileResult, page_count, 40);
VPC_ASSERT_OFFSET(VpcSignFileResult, input_size, 48);
VPC_ASSERT_OFFSET(VpcSignFileResult, output_size, 56);
VPC_ASSERT_OFFSET(VpcSignFileResult, mem_start, 64);
VPC_ASSERT_OFFSET(VpcSignFileResult, mem_peak, 72);
VPC_ASSERT_OFFSET(VpcSignFileResult, mem_end, 80);
VPC_ASSERT_OFFSET(VpcSignFileResult, tsa_url, 88);
VPC_ASSERT_OFFSET(VpcSignFileResult, anchor_found, 96);

VPC_ASSERT_SIZE(VpcDcCmsResult, 32);
VPC_ASSERT_OFFSET(VpcDcCmsResult, cms, 0);
VPC_ASSERT_OFFSET(VpcDcCmsResult, cms_len, 8);
VPC_ASSERT_OFFSET(VpcDcCmsResult, message, 16);
VPC_ASSERT_OFFSET(VpcDcCmsResult, code, 24);

VPC_ASSERT_SIZE(VpcCertEntry, 48);
VPC_ASSERT_OFFSET(VpcCertEntry, thumbprint, 0);
VPC_ASSERT_OFFSET(VpcCertEntry, subject, 8);
VPC_ASSERT_OFFSET(VpcCertEntry, issuer, 16);
VPC_ASSERT_OFFSET(VpcCertEntry, valid_from, 24);
VPC_ASSERT_OFFSET(VpcCertEntry, valid_to, 32);
VPC_ASSERT_OFFSET(VpcCertEntry, is_rsa, 40);

VPC_ASSERT_SIZE(VpcCertList, 32);
VPC_ASSERT_OFFSET(VpcCertList, code, 0);
VPC_ASSERT_OFFSET(VpcCertList, entries, 8);
VPC_ASSERT_OFFSET(VpcCertList, count, 16);
VPC_ASSERT_OFFSET(VpcCertList, message, 24);

#ifdef __cplusplus
}
#endif

#endif
