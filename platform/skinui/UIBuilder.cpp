/*
 * Parses a layout's XML in one pass into a tree of controls, passing fonts and the window size to
 * the paint manager as they are met. NextElement consumes each element's end tag, so ReadControl
 * recurses for children and every reader leaves the stream just past its own element. Controls
 * stay in unique_ptrs until handed to their container or the caller, so a throw anywhere frees the
 * partial tree.
 */
#include "UIBuilder.h"

#include <QXmlStreamReader>
#include <memory>

#include "QvUiThread.h"

namespace DuiLib {
namespace {

// Tags match exactly and case-sensitively; null for any other tag lets ReadControl report it as
// unknown.
std::unique_ptr<CControlUI> MakeControl(QStringView tag) {
    if (tag == u"Control") return std::make_unique<CControlUI>();
    if (tag == u"Container") return std::make_unique<CContainerUI>();
    if (tag == u"Label") return std::make_unique<CLabelUI>();
    if (tag == u"Button") return std::make_unique<CButtonUI>();
    if (tag == u"Option") return std::make_unique<COptionUI>();
    if (tag == u"Progress") return std::make_unique<CProgressUI>();
    if (tag == u"Edit") return std::make_unique<CEditUI>();
    return nullptr;
}

// Controls nest this deep at the most: a layout nested deeper is refused rather than read
// by a recursion that could run out of stack.
constexpr int kMaxDepth = 64;

class Parser {
public:
    Parser(const QByteArray& text, std::string name, CPaintManagerUI* manager)
        : m_xml(text), m_name(std::move(name)), m_manager(manager) {}

    std::unique_ptr<CControlUI> Run() {
        if (!NextElement()) Fail("no Window element");
        if (m_xml.name() != u"Window") Fail("the root element is not Window");
        SIZE size;
        for (const QXmlStreamAttribute& a : m_xml.attributes())
            if (a.name() == u"size") {
                std::vector<int> v = Value([&] { return Attr::Ints(Text(a.value()).c_str(), 2); });
                size = {v[0], v[1]};
            }
        std::unique_ptr<CControlUI> root;
        // Inside Window, Font elements may come before or after the single root control; a second
        // control fails instead of replacing the first.
        while (NextElement()) {
            if (m_xml.name() == u"Font") {
                ReadFont();
            } else {
                if (root) Fail("more than one root control");
                root = ReadControl(1);
            }
        }
        if (!root) Fail("no control in the Window");
        // Whatever follows the Window must still be well-formed.
        while (!m_xml.atEnd()) m_xml.readNext();
        if (m_xml.hasError()) Fail(m_xml.errorString().toStdString());
        // The size goes on only when both sides are positive, so a layout without a size attribute
        // leaves the manager's initial size alone.
        if (m_manager && size.cx > 0 && size.cy > 0) m_manager->SetInitSize(size.cx, size.cy);
        return root;
    }

private:
    [[noreturn]] void Fail(const std::string& what) {
        throw CDuiException("layout \"" + m_name + "\", line " + std::to_string(m_xml.lineNumber()) + ": " + what);
    }

    static std::string Text(QStringView v) { return v.toString().toStdString(); }

    // Reads a value, naming the layout's line when it cannot be read.
    template <class F>
    auto Value(F f) -> decltype(f()) {
        try {
            // Only CDuiException is rewrapped with the line number; other exceptions pass through
            // unchanged.
            return f();
        } catch (const CDuiException& e) {
            Fail(e.what());
        }
    }

    // The next start element inside the present one; false at the present one's end.
    bool NextElement() {
        while (!m_xml.atEnd()) {
            // Text, comments and other tokens are skipped; an EndElement ends the present element,
            // and it is already consumed when false comes back.
            switch (m_xml.readNext()) {
            case QXmlStreamReader::StartElement:
                return true;
            case QXmlStreamReader::EndElement:
                return false;
            default:
                break;
            }
        }
        if (m_xml.hasError()) Fail(m_xml.errorString().toStdString());
        return false;
    }

    void ReadFont() {
        QFont font;
        int id = -1;
        bool isDefault = false;
        for (const QXmlStreamAttribute& a : m_xml.attributes()) {
            std::string v = Text(a.value());
            if (a.name() == u"id") id = Value([&] { return Attr::Int(v.c_str()); });
            else if (a.name() == u"name") font.setFamily(QString::fromStdString(v));
            else if (a.name() == u"size") font.setPixelSize(Value([&] { return Attr::Int(v.c_str()); }));
            else if (a.name() == u"bold") font.setBold(Value([&] { return Attr::Bool(v.c_str()); }));
            else if (a.name() == u"default") isDefault = Value([&] { return Attr::Bool(v.c_str()); });
        }
        // Unknown Font attributes are skipped, but a Font must carry an id for controls to name
        // it.
        if (id < 0) Fail("a Font without an id");
        if (m_manager) m_manager->AddFont(id, font, isDefault);
        // A Font must be empty; this call also consumes its end tag.
        if (NextElement()) Fail("an element inside Font");
    }

    std::unique_ptr<CControlUI> ReadControl(int depth) {
        // The root control is depth 1, so at most 64 levels are read.
        if (depth > kMaxDepth) Fail("controls nested deeper than " + std::to_string(kMaxDepth));
        QStringView tag = m_xml.name();
        std::unique_ptr<CControlUI> control = MakeControl(tag);
        if (!control) Fail("unknown element " + Text(tag));
        for (const QXmlStreamAttribute& a : m_xml.attributes()) {
            std::string name = Text(a.name()), value = Text(a.value());
            // Attributes go in document order to the control's own SetAttribute, so each control
            // type decides which names it knows.
            Value([&] {
                control->SetAttribute(name.c_str(), value.c_str());
                return 0;
            });
        }
        auto* container = dynamic_cast<CContainerUI*>(control.get());
        while (NextElement()) {
            if (!container) Fail("a control inside " + control->GetName().Str() + " (" + Text(tag) + ")");
            container->Add(ReadControl(depth + 1).release());
        }
        return control;
    }

    QXmlStreamReader m_xml;
    std::string m_name;
    CPaintManagerUI* m_manager;
};

}  // namespace

CControlUI* CDialogBuilder::Create(LPCTSTR xml, LPCTSTR, void*, CPaintManagerUI* manager, CControlUI*) {
    std::string name = xml ? xml : "";
    QByteArray text = CPaintManagerUI::LoadResource(name);
    std::string where = name + "\" in \"" + CPaintManagerUI::GetResourceZipPath().Str();
    return CreateFromText(text, where.c_str(), manager);
}

CControlUI* CDialogBuilder::CreateFromText(const QByteArray& text, LPCTSTR name, CPaintManagerUI* manager) {
    return QvCallOnUiThread([&] {
        std::unique_ptr<CControlUI> root = Parser(text, name ? name : "", manager).Run();
        // The manager is attached only after the whole tree parsed; SetManager then links every
        // child to its container down the tree.
        if (manager) root->SetManager(manager, nullptr);
        return root.release();
    });
}

}  // namespace DuiLib
