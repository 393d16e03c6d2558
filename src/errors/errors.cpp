// AppError and ConfigError live here.
