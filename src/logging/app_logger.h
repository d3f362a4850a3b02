#pragma once
// The application's logger and the entry point's start and shutdown hooks.
//
// CreateAppLogger makes a SafeLogger (1024 records queued at most) with the
// writers of log.xml beside the executable, else of log.xml in the working
// directory, else one console writer printing every record; it installs it
// as the process-wide logger. A log.xml that cannot be opened, read or
// parsed is reported on standard error and the console writer is used, so
// the process never runs with its records going nowhere by accident. It also
// makes a panic that ends the process write out the log first
// (InstallFatalLogFlush).
#include <memory>
#include <string>

#include "logging/safe_logger.h"

namespace ephgate::logging {

std::shared_ptr<SafeLogger> CreateAppLogger();
// The same with the executable's directory given (CreateAppLogger passes
// CurrentDirectory()).
std::shared_ptr<SafeLogger> createAppLoggerIn(const std::string& program_dir);

// Makes a panic that ends the process first hand the records queued in the
// process-wide logger (when it is a SafeLogger) to its writers and have
// them write out their buffers, for 2.5 s at most, before the panic's text
// and the abort.
void InstallFatalLogFlush();

// First thing in the entry point: CreateAppLogger, kept for DeferProj.
void StartProjWithoutFataLog();
// Deferred by the entry point right after StartProjWithoutFataLog: gives
// standard error back from a fatal-log file when one was set up, then closes
// the kept logger, so file writers write out and close their files.
void DeferProj();
// The logger kept by StartProjWithoutFataLog; null before it.
std::shared_ptr<SafeLogger> AppLogger();

}  // namespace ephgate::logging
