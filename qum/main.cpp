// The qum program: runs the procedure steps of a QUM program.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qum/data/dataset.h"
#include "qum/module.h"
#include "qum/output/output.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace {

int print_version() {
  qum::LoadedModule m;
  std::string error;
  if (!qum::load_module("dorvquil", m, error)) {
    std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    return qum::PROGRAM_CANNOT_RUN;
  }
  std::string name(m.descriptor->name, strnlen(m.descriptor->name, sizeof m.descriptor->name));
  std::printf("qum 1.0, module %s version %s (%s, built %s)\n", name.c_str(), m.version.release,
              m.image->release_string, m.version.build_datetime ? m.version.build_datetime : "");
  return 0;
}

void usage(std::FILE *f) {
  std::fprintf(f,
               "usage: qum PROGRAM [options]\n"
               "       qum -e 'statements' [options]\n"
               "       qum --version\n"
               "options:\n"
               "  --data-dir DIR      the folder of the data library (default: the current folder)\n"
               "  --set NAME=VALUE    a host setting, such as DEBUG=SYN,SEM\n"
               "  --log FILE          write the log to FILE (default: standard error)\n"
               "  --html FILE         write every table of the program to one HTML page\n"
               "  --json FILE         write every output object of the program as JSON\n"
               "  --graphs DIR        write each graph as an SVG file into DIR (made when missing)\n"
               "graphs are drawn when --html or --graphs is given; OPTIONS GRAPHICS or\n"
               "NOGRAPHICS in the program forces them on or off\n");
}

struct Arguments {
  std::string program_file;
  std::string program_text;
  bool inline_text = false;
  std::string data_dir;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string log_file;
  std::string html_file;
  std::string json_file;
  std::string graphs_dir;
};

// Parses the command line; returns -1 to go on, otherwise an exit status.
int parse_arguments(int argc, char **argv, Arguments &a) {
  bool have_program = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ERROR: %s needs %s.\n", arg.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "-e") {
      const char *v = value("the statements to run");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      if (have_program) {
        std::fprintf(stderr, "ERROR: give one program, as a file or with -e.\n");
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.program_text = v;
      a.inline_text = true;
      have_program = true;
    } else if (arg == "--data-dir") {
      const char *v = value("a folder");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      a.data_dir = v;
    } else if (arg == "--set") {
      const char *v = value("NAME=VALUE");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      std::string s = v;
      size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "ERROR: --set needs NAME=VALUE, not \"%s\".\n", v);
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.settings.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (arg == "--log") {
      const char *v = value("a file");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      a.log_file = v;
    } else if (arg == "--html" || arg == "--json") {
      const char *v = value("a file");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      (arg == "--html" ? a.html_file : a.json_file) = v;
    } else if (arg == "--graphs") {
      const char *v = value("a folder");
      if (!v) return qum::PROGRAM_CANNOT_RUN;
      a.graphs_dir = v;
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "ERROR: unknown option %s.\n", arg.c_str());
      usage(stderr);
      return qum::PROGRAM_CANNOT_RUN;
    } else {
      if (have_program) {
        std::fprintf(stderr, "ERROR: give one program, as a file or with -e.\n");
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.program_file = arg;
      have_program = true;
    }
  }
  if (!have_program) {
    usage(stderr);
    return qum::PROGRAM_CANNOT_RUN;
  }
  return -1;
}

std::string upper(std::string s) {
  for (char &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0))
    return print_version();
  Arguments args;
  if (int status = parse_arguments(argc, argv, args); status >= 0) return status;

  qum::Runtime &rt = qum::Runtime::instance();
  std::FILE *log_file = nullptr;
  if (!args.log_file.empty()) {
    log_file = std::fopen(args.log_file.c_str(), "w");
    if (!log_file) {
      std::fprintf(stderr, "ERROR: the log file %s cannot be written: %s.\n", args.log_file.c_str(),
                   std::strerror(errno));
      return qum::PROGRAM_CANNOT_RUN;
    }
    rt.log().set_stream(log_file);
  }
  {
    std::lock_guard<std::mutex> g(rt.settings_mutex());
    for (auto &[name, value] : args.settings) rt.settings().settings[upper(name)] = value;
  }
  if (!args.data_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(args.data_dir, ec)) {
      std::fprintf(stderr, "ERROR: the data library folder %s does not exist.\n", args.data_dir.c_str());
      if (log_file) std::fclose(log_file);
      return qum::PROGRAM_CANNOT_RUN;
    }
    qum::data::set_data_dir(args.data_dir);
  }

  std::string source = args.program_text;
  if (!args.inline_text) {
    std::ifstream in(args.program_file, std::ios::binary);
    if (!in) {
      qum::issue_message(41, 13, args.program_file.c_str(), std::strerror(errno));
      if (log_file) std::fclose(log_file);
      return qum::PROGRAM_CANNOT_RUN;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    source = ss.str();
  }
  qum::output::Config out_cfg;
  out_cfg.html_path = args.html_file;
  out_cfg.json_path = args.json_file;
  out_cfg.graphs_dir = args.graphs_dir;
  std::string why;
  if (!qum::output::configure(out_cfg, why)) {
    std::fprintf(stderr, "ERROR: %s\n", why.c_str());
    if (log_file) std::fclose(log_file);
    return qum::PROGRAM_CANNOT_RUN;
  }
  qum::ProgramRunner runner(rt);
  int status = runner.run(source);
  if (!qum::output::finish(why)) {
    std::fprintf(stderr, "ERROR: %s\n", why.c_str());
    if (status == qum::PROGRAM_OK) status = qum::PROGRAM_STEP_FAILED;
  }
  if (log_file) {
    rt.log().set_stream(stderr);
    std::fclose(log_file);
  }
  return status;
}
