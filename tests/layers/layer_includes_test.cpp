// Dependencies point one way: app -> accel -> core, formats below denoise, and
// platform a leaf. Every source file's includes are read as text, so a
// crossing fails here even where the build would happen to link it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Qt's widget and picture modules, by module path or by the class headers
// the application uses.
constexpr const char *kWidgets =
    "^(QtWidgets/|QtGui/|Q(Widget|Application|GuiApplication|Dialog|MainWindow|Label|"
    "PushButton|AbstractButton|ComboBox|LineEdit|Layout|[HV]BoxLayout|GridLayout|Painter|"
    "Pixmap|Image|Color|Font|Icon|Palette|Screen|Window)$)";

struct Rule {
    const char *folder;     // the sources the rule reads, below the source root
    const char *forbidden;  // a regular expression over what one include names
    const char *why;
};

const Rule kRules[] = {
    {"core", "^(Q|qt)", "the core uses no Qt"},
    {"core", "^(accel|app)/", "the core calls accelerators through the bridge only"},
    {"core/formats", "^(core/denoise|accel|platform)/", "formats stand below the processing core"},
    {"platform", "^(core|accel|app)/", "platform is a leaf"},
    {"accel", "^app/", "accelerators do not know the application"},
    {"app/engine", kWidgets, "the engine has no widgets"},
    {"app/engine", "^app/(ui|shell|workspace)/", "the engine does not know the window"},
    {"app/engine", "^accel/",
     "the engine reaches accelerators through the core's bridge and the services it is handed"},
    {"app/workspace/model", kWidgets, "the session model has no widgets"},
    {"app/workspace/model", "^(app/(ui|shell)/|app/workspace/(?!model/))",
     "the session model does not know the window"},
    {"app/workspace/model", "^accel/", "the session model reaches accelerators through the engine"},
    {"app/workspace/model", "^core/formats/",
     "the session model reads formats through the engine's format catalogue"},
};

struct Include {
    std::string file;
    int line;
    std::string name;
};

std::vector<Include> includes_below(const fs::path &root, const std::string &folder) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    std::vector<Include> out;
    const fs::path dir = root / folder;
    if (!fs::exists(dir)) return out;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::string text;
        int n = 0;
        std::smatch m;
        while (std::getline(in, text)) {
            ++n;
            if (std::regex_search(text, m, kInclude))
                out.push_back({fs::relative(entry.path(), root).string(), n, m[1].str()});
        }
    }
    return out;
}

std::vector<std::string> crossings(const fs::path &root, const Rule &rule) {
    const std::regex forbidden(rule.forbidden);
    std::vector<std::string> out;
    for (const Include &inc : includes_below(root, rule.folder))
        if (std::regex_search(inc.name, forbidden))
            out.push_back(inc.file + ":" + std::to_string(inc.line) + " includes " + inc.name);
    return out;
}

// The types below the folders, read as one graph (a header and its source
// joined), whose includes run in a circle, each circle as its types in order,
// joined by " <-> ".
std::vector<std::string> include_circles(const fs::path &root,
                                         const std::vector<std::string> &folders) {
    const auto type_of = [](const std::string &path) {
        return path.substr(0, path.size() - fs::path(path).extension().string().size());
    };
    std::vector<Include> all;
    for (const std::string &folder : folders) {
        std::vector<Include> below = includes_below(root, folder);
        all.insert(all.end(), below.begin(), below.end());
    }
    // An include names one of the sources read when it lies below one of the
    // folders, whether or not that file includes anything itself.
    const auto read = [&](const std::string &name) {
        for (const std::string &folder : folders)
            if (name.rfind(folder + "/", 0) == 0) return fs::is_regular_file(root / name);
        return false;
    };
    std::map<std::string, std::set<std::string>> uses;
    for (const Include &inc : all)
        if (read(inc.name) && type_of(inc.name) != type_of(inc.file))
            uses[type_of(inc.file)].insert(type_of(inc.name));
    // Tarjan's strongly connected components.
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::string> out;
    int next = 0;
    std::function<void(const std::string &)> visit = [&](const std::string &v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        for (const std::string &w : uses[v]) {
            if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack.count(w)) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] != index[v]) return;
        std::vector<std::string> circle;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            circle.push_back(w);
        } while (w != v);
        if (circle.size() < 2) return;
        std::sort(circle.begin(), circle.end());
        std::string text;
        for (const std::string &t : circle) text += (text.empty() ? "" : " <-> ") + t;
        out.push_back(text);
    };
    for (const Include &inc : all)
        if (!index.count(type_of(inc.file))) visit(type_of(inc.file));
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::string> kLayers = {"core", "accel", "platform", "app"};

}  // namespace

TEST(Layers, NoIncludeCrossesALayerTheWrongWay) {
    const fs::path root = CG_SOURCE_DIR;
    ASSERT_FALSE(includes_below(root, "core/formats").empty()) << "sources not found at " << root;
    for (const Rule &rule : kRules)
        for (const std::string &c : crossings(root, rule)) ADD_FAILURE() << c << ": " << rule.why;
}

TEST(Layers, ACrossingIsFound) {
    // The scan itself, on a small tree: forbidden includes in either form are
    // found, a comment that only names a path is not an include.
    const fs::path root = fs::temp_directory_path() / ("cg_layers_" + std::to_string(::getpid()));
    fs::create_directories(root / "core/formats/x");
    {
        std::ofstream(root / "core/formats/x/a.cpp") << "#include \"core/denoise/denoise.h\"\n"
                                                     << "// core/denoise/bridge.h\n"
                                                     << "  #  include <QString>\n";
        std::ofstream(root / "core/formats/x/b.h") << "#include \"core/formats/io/file_io.h\"\n";
    }
    // The session model may include its own folder, not a widget's in any
    // sub-folder of the workspace.
    fs::create_directories(root / "app/workspace/model");
    std::ofstream(root / "app/workspace/model/M.cpp") << "#include \"app/workspace/model/N.h\"\n"
                                                      << "#include \"app/workspace/trim/T.h\"\n"
                                                      << "#include \"app/workspace/V.h\"\n";
    const Rule *window = nullptr;
    for (const Rule &rule : kRules)
        if (std::string(rule.why) == "the session model does not know the window") window = &rule;
    ASSERT_NE(window, nullptr);
    const std::vector<std::string> formats = crossings(root, kRules[2]);
    const std::vector<std::string> qt = crossings(root, kRules[0]);
    const std::vector<std::string> model = crossings(root, *window);
    fs::remove_all(root);
    EXPECT_EQ(model, (std::vector<std::string>{
                         "app/workspace/model/M.cpp:2 includes app/workspace/trim/T.h",
                         "app/workspace/model/M.cpp:3 includes app/workspace/V.h"}));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0], "core/formats/x/a.cpp:1 includes core/denoise/denoise.h");
    ASSERT_EQ(qt.size(), 1u);
    EXPECT_EQ(qt[0], "core/formats/x/a.cpp:3 includes QString");
}

// Every layer's modules depend one way too, across folders as within one: a
// job that included its engine while the engine includes the job made one
// change rebuild and retest both, and hid which of them owns what.
TEST(Layers, NoIncludeCircleInAnyLayer) {
    const fs::path root = CG_SOURCE_DIR;
    for (const std::string &c : include_circles(root, kLayers))
        ADD_FAILURE() << "include circle: " << c;
}

TEST(Layers, ACircleIsFound) {
    const fs::path root = fs::temp_directory_path() / ("cg_circles_" + std::to_string(::getpid()));
    fs::create_directories(root / "app/engine");
    {
        // Engine <-> Job through the job's source; Queue includes only its
        // own header and the engine, which is no circle.
        std::ofstream(root / "app/engine/Engine.h") << "#include \"app/engine/Job.h\"\n";
        std::ofstream(root / "app/engine/Job.h") << "#include <QObject>\n";
        std::ofstream(root / "app/engine/Job.cpp") << "#include \"app/engine/Job.h\"\n"
                                                   << "#include \"app/engine/Engine.h\"\n";
        std::ofstream(root / "app/engine/Queue.cpp") << "#include \"app/engine/Queue.h\"\n"
                                                     << "#include \"app/engine/Engine.h\"\n";
        std::ofstream(root / "app/engine/Queue.h") << "\n";
    }
    // A circle that runs through two layers counts as well, also where one
    // side's header includes nothing itself.
    fs::create_directories(root / "core/x");
    fs::create_directories(root / "platform/y");
    std::ofstream(root / "core/x/a.h") << "#include \"platform/y/b.h\"\n";
    std::ofstream(root / "platform/y/b.cpp") << "#include \"core/x/a.h\"\n";
    std::ofstream(root / "platform/y/b.h") << "\n";
    const std::vector<std::string> circles = include_circles(root, kLayers);
    fs::remove_all(root);
    EXPECT_EQ(circles, (std::vector<std::string>{"app/engine/Engine <-> app/engine/Job",
                                                 "core/x/a <-> platform/y/b"}));
}
