/* The extension interface between a web server and the service library.
 *
 * A web server (here: the pedidos front end) loads the library and calls its
 * three exported entry points with a C calling convention:
 *
 *   int      GetExtensionVersion(ExtensionVersion* version);
 *   uint32_t HttpExtensionProc(ExtensionControlBlock* ecb);
 *   int      TerminateExtension(uint32_t flags);
 *
 * and, optionally, a fourth that explains a refused start:
 *
 *   const char* GetExtensionStartupError(void);
 *
 * which returns NULL when GetExtensionVersion succeeded, else a text naming the
 * setting or step that failed (never a secret's value). A server that finds
 * GetExtensionVersion returning 0 shows that text and does not start.
 *
 * Two more are optional too:
 *
 *   const char* GetExtensionServiceInfo(void);
 *   int         GetExtensionMetrics(char* buffer, uint32_t* size);
 *
 * GetExtensionServiceInfo, called after GetExtensionVersion succeeded,
 * returns one line saying what the library serves (for the service library:
 * "database PATH on the embedded engine"; never a secret), for the server's
 * start-up line; NULL or empty when there is nothing to say.
 * GetExtensionMetrics copies the library's own metrics, lines of the
 * Prometheus text format, with a terminating zero byte, into `buffer` of
 * *size bytes; it returns nonzero with *size set to the bytes written, or 0
 * with *size set to the size needed when the buffer is too small. It may be
 * called from any thread at any time between GetExtensionVersion and
 * TerminateExtension.
 *
 * One more is optional, for a server that tells load balancers whether the
 * instance can serve:
 *
 *   int         GetExtensionHealth(char* reason, uint32_t size);
 *
 * asks whether what the library needs to serve answers (for the service
 * library: whether its database accepts an attachment within a few
 * seconds). It returns nonzero when it does; else 0, with one line saying
 * why (never a secret), cut to fit, with a terminating zero byte, in
 * `reason` of `size` bytes. It may block for those seconds, so a server
 * calls it on a thread of its own, never on one that serves requests; from
 * any thread at any time between GetExtensionVersion and TerminateExtension.
 *
 * Besides the CGI variables, GetServerVariable knows REQUEST_ID: the server's
 * identifier of the request (letters, digits and '-'), which also appears in
 * the request's access-log line, so that the library's log lines for the
 * request can name it.
 *
 * For each request the server fills one ExtensionControlBlock and keeps it, with
 * the connection it stands for, alive until the library reports the request
 * complete: synchronously by returning a status other than kHseStatusPending
 * from HttpExtensionProc, or later through ServerSupportFunction with
 * kHseReqDoneWithSession. The callbacks may be called from any thread, one
 * request at a time per control block.
 *
 * This interface carries no security token: the front end runs every request
 * under its own identity, so the library's queued requests hold no token and
 * impersonate nobody.
 */
#ifndef PEDIDOS_HOST_EXTENSION_API_H_
#define PEDIDOS_HOST_EXTENSION_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the interface: major 2 in the high word, minor 0. */
#define PEDIDOS_EXTENSION_VERSION 0x00020000u
#define PEDIDOS_EXTENSION_DESCRIPTION_SIZE 256

/* Results of HttpExtensionProc. */
#define PEDIDOS_HSE_STATUS_SUCCESS 1u
#define PEDIDOS_HSE_STATUS_SUCCESS_AND_KEEP_CONN 2u
#define PEDIDOS_HSE_STATUS_PENDING 3u
#define PEDIDOS_HSE_STATUS_ERROR 4u

/* Requests of ServerSupportFunction. */
/* buffer: the status text ("200 OK"), zero-terminated; data: the header block
 * (lines ended by CR LF, then an empty line), zero-terminated, or NULL. */
#define PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER 3u
/* The request is complete; no arguments. */
#define PEDIDOS_HSE_REQ_DONE_WITH_SESSION 4u

typedef struct ExtensionVersion {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[PEDIDOS_EXTENSION_DESCRIPTION_SIZE];
} ExtensionVersion;

typedef struct ExtensionControlBlock ExtensionControlBlock;

/* Copies the server variable `name` (CGI style: "SERVER_PROTOCOL",
 * "HTTP_HOST", "HTTP_<HEADER>", ...) with its terminating zero byte into
 * `buffer`, whose size *size gives. On success returns nonzero and sets *size
 * to the bytes written, zero included. Returns 0 for an unknown variable, and
 * 0 with *size set to the size needed when the buffer is too small. */
typedef int (*GetServerVariableFunction)(void* conn_id, const char* name, void* buffer,
                                         uint32_t* size);
/* Writes *bytes bytes to the client; returns nonzero on success with *bytes
 * set to the bytes written. */
typedef int (*WriteClientFunction)(void* conn_id, const void* buffer, uint32_t* bytes,
                                   uint32_t reserved);
/* Reads up to *size further body bytes (those beyond cbAvailable); returns
 * nonzero on success with *size set to the bytes read (0 at the end of the
 * body), 0 on failure. */
typedef int (*ReadClientFunction)(void* conn_id, void* buffer, uint32_t* size);
/* See the PEDIDOS_HSE_REQ_* requests. Returns nonzero on success. */
typedef int (*ServerSupportFunctionFunction)(void* conn_id, uint32_t request, void* buffer,
                                             uint32_t* size, void* data);

struct ExtensionControlBlock {
  uint32_t cbSize;             /* sizeof(ExtensionControlBlock) */
  uint32_t dwVersion;          /* PEDIDOS_EXTENSION_VERSION */
  void* ConnID;                /* the server's handle of the connection */
  uint32_t dwHttpStatusCode;   /* set by the library before it sends headers */
  const char* lpszMethod;      /* "GET", "POST", ... */
  const char* lpszQueryString; /* without the "?" */
  const char* lpszPathInfo;    /* the path after the extension's script name */
  const char* lpszPathTranslated;
  const char* lpszContentType;
  uint64_t cbTotalBytes;  /* the body's length as announced */
  uint32_t cbAvailable;   /* bytes of the body already read ... */
  unsigned char* lpbData; /* ... and where they are */
  GetServerVariableFunction GetServerVariable;
  WriteClientFunction WriteClient;
  ReadClientFunction ReadClient;
  ServerSupportFunctionFunction ServerSupportFunction;
};

typedef int (*GetExtensionVersionEntry)(ExtensionVersion* version);
typedef uint32_t (*HttpExtensionProcEntry)(ExtensionControlBlock* ecb);
typedef int (*TerminateExtensionEntry)(uint32_t flags);
typedef const char* (*GetExtensionStartupErrorEntry)(void);
typedef const char* (*GetExtensionServiceInfoEntry)(void);
typedef int (*GetExtensionMetricsEntry)(char* buffer, uint32_t* size);
typedef int (*GetExtensionHealthEntry)(char* reason, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* PEDIDOS_HOST_EXTENSION_API_H_ */
