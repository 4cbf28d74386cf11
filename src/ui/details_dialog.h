#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace tolv {

class DownloadManager;
class SegmentGraph;

// "Download Details": one job shown live, with a picture of its connections. Reads the
// manager's record on every update of that job and changes nothing.
class DetailsDialog final : public QDialog {
    Q_OBJECT
  public:
    DetailsDialog(DownloadManager& manager, qint64 job_id, QWidget* parent = nullptr);

    qint64 job_id() const { return job_id_; }

    QLabel* name_label() const { return name_; }
    QLabel* link_label() const { return link_; }
    QLabel* status_label() const { return status_; }
    QLabel* transferred_label() const { return transferred_; }
    QLabel* speed_label() const { return speed_; }
    QLabel* eta_label() const { return eta_; }
    QLabel* saved_to_label() const { return saved_to_; }
    SegmentGraph* graph() const { return graph_; }
    QPushButton* open_folder_button() const { return open_folder_; }

  public slots:
    void refresh();

  private slots:
    void _open_folder();

  private:
    DownloadManager& manager_;
    qint64 job_id_;
    QLabel* name_ = nullptr;
    QLabel* link_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* transferred_ = nullptr;
    QLabel* speed_ = nullptr;
    QLabel* eta_ = nullptr;
    QLabel* saved_to_ = nullptr;
    SegmentGraph* graph_ = nullptr;
    QPushButton* open_folder_ = nullptr;
};

}  // namespace tolv
