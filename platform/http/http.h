#pragma once
// The handler API every route is written against. Include this one header.

#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/values.h"
