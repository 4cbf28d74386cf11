#include "ui/details_dialog.h"

#include <algorithm>
#include <cmath>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "core/categories.h"
#include "core/helpers.h"
#include "manager/manager.h"
#include "ui/segment_graph.h"
#include "ui/theme.h"

namespace tolv {

namespace {

// Where a job's file is, or would be: its folder joined with its name (or with nothing).
QString saved_path(const Job& job) {
    return join_path(job.output_path, job.filename.value_or(QString()));
}

// A plain-text label that wraps at word boundaries and, inside a word too long for a line,
// anywhere. Signed media links, deep paths and some failure messages run for hundreds of
// characters without a blank; a plain QLabel would widen the dialog past the screen and cut
// them off.
class WrappingLabel final : public QLabel {
  public:
    explicit WrappingLabel(QWidget* parent) : QLabel(parent) { setWordWrap(true); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QMargins m = contentsMargins();
        return static_cast<int>(std::ceil(_layout(width - m.left() - m.right(), nullptr))) + m.top() + m.bottom();
    }
    // Layouts take a window's height from these minimums, not from heightForWidth, so the
    // minimum height is the height at the narrowest width the dialog gives a label (the value
    // column of its form, about 420 pixels at the dialog's minimum width).
    QSize minimumSizeHint() const override {
        return {fontMetrics().averageCharWidth() * 8, heightForWidth(MIN_TEXT_WIDTH)};
    }
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        const int natural = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 1;
        const int w = std::max(minimumSizeHint().width(), std::min(natural, 500));
        return {w, heightForWidth(w)};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        const QRect r = contentsRect();
        QTextLayout layout;
        const qreal h = _layout(r.width(), &layout);
        layout.draw(&p, QPointF(r.left(), r.top() + std::max(0.0, (r.height() - h) / 2)));
    }

  private:
    static constexpr int MIN_TEXT_WIDTH = 400;

    // Lays the text out in lines of `width`; gives the height. Into `out` when given.
    qreal _layout(int width, QTextLayout* out) const {
        QTextLayout local;
        QTextLayout& layout = out ? *out : local;
        layout.setText(text());
        layout.setFont(font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        qreal y = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return std::max<qreal>(y, fontMetrics().height());
    }
};

}  // namespace

DetailsDialog::DetailsDialog(DownloadManager& manager, qint64 job_id, QWidget* parent)
    : QDialog(parent), manager_(manager), job_id_(job_id) {
    setWindowTitle(QStringLiteral("Download Details"));
    setMinimumWidth(540);

    name_ = new WrappingLabel(this);
    name_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700;"));
    link_ = new WrappingLabel(this);
    link_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(TEXT_DIM)));
    status_ = new WrappingLabel(this);  // failure messages can be long too: shown whole
    transferred_ = new QLabel(this);
    speed_ = new QLabel(this);
    eta_ = new QLabel(this);
    saved_to_ = new WrappingLabel(this);
    graph_ = new SegmentGraph(this);
    // Names, links and messages come from outside: never read them as markup.
    for (QLabel* label : {name_, link_, status_, transferred_, speed_, eta_, saved_to_})
        label->setTextFormat(Qt::PlainText);

    auto* form = new QFormLayout;
    form->setSpacing(8);
    form->addRow(QStringLiteral("Status"), status_);
    form->addRow(QStringLiteral("Transferred"), transferred_);
    form->addRow(QStringLiteral("Speed"), speed_);
    form->addRow(QStringLiteral("Time left"), eta_);
    form->addRow(QStringLiteral("Saved to"), saved_to_);

    open_folder_ = new QPushButton(QStringLiteral("Open folder"), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(open_folder_, &QPushButton::clicked, this, &DetailsDialog::_open_folder);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(open_folder_);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(name_);
    layout->addWidget(link_);
    layout->addWidget(new QLabel(QStringLiteral("Connections"), this));
    layout->addWidget(graph_);
    layout->addLayout(form);
    layout->addLayout(buttons);

    // The connection belongs to this dialog and ends with it.
    connect(&manager_, &DownloadManager::job_updated, this, [this](qint64 id) {
        if (id == job_id_) refresh();
    });
    refresh();
}

void DetailsDialog::refresh() {
    const Job* job = manager_.job(job_id_);
    if (!job) {
        accept();
        return;
    }
    name_->setText(job->display_name());
    link_->setText(job->url);

    QString status = tolv::status_label(job->status);
    if (job->status == Status::FAILED && job->error_message && !job->error_message->isEmpty())
        status += QStringLiteral(" \u2014 ") + *job->error_message;
    status_->setText(status);

    transferred_->setText(QStringLiteral("%1 of %2 (%3%)")
                              .arg(human_size(job->downloaded_bytes), human_size(job->total_bytes),
                                   QString::number(job->progress, 'f', 1)));
    const bool active = is_active(job->status);
    speed_->setText(active ? human_speed(job->speed_bps) : DASH);
    eta_->setText(active ? human_eta(job->eta_seconds) : DASH);
    saved_to_->setText(saved_path(*job));
    graph_->update_data(job->segments, job->progress);
}

void DetailsDialog::_open_folder() {
    if (const Job* job = manager_.job(job_id_)) open_in_explorer(saved_path(*job));
}

}  // namespace tolv
