#pragma once
// An AppError in its HTTP form: its status, `content-type` and JSON error body.

#include <utility>

#include "errors/errors.hpp"
#include "http/message.hpp"

namespace tollmark::http {

inline Response error_response(AppError error) {
  AppErrorAnswer answer = std::move(error).into_answer();
  Response r(answer.status);
  r.add_header("content-type", std::move(answer.content_type));
  r.body = std::move(answer.body);
  return r;
}

}  // namespace tollmark::http
