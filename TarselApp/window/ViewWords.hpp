#pragma once
// The section words at the top right of the pane: FIELD, TODAY, LOG, the current one
// bright and underlined. Clicks between or beside the words reach the views below.
#include <QWidget>
#include <functional>
#include <map>

#include "startup/Section.hpp"

namespace tarsel {

class MonoLabel;

class ViewWords : public QWidget {
    Q_OBJECT
public:
    explicit ViewWords(QWidget *parent = nullptr);

    Section section() const { return section_; }
    // Sets the current section and restyles.
    void setSection(Section section);
    // A section whose view does not exist yet is shown dim and does not answer clicks.
    void setAvailable(Section section, bool available);
    MonoLabel *label(Section section) const { return words_.at(section); }
    QRect ruleRect() const { return rule_; }

    std::function<void(Section)> onSelect;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restyle();
    void layOut();

    Section section_ = Section::field;
    std::map<Section, MonoLabel *> words_;
    std::map<Section, bool> available_;
    QRect rule_;
};

}  // namespace tarsel
