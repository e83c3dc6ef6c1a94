#pragma once

// Everything the orv request library offers.
#include "orv/base64.h"
#include "orv/canonical.h"
#include "orv/file_content.h"
#include "orv/hmac.h"
#include "orv/signer.h"
#include "orv/string_map.h"
#include "orv/text.h"
#include "orv/url.h"
#include "orv/version.h"
