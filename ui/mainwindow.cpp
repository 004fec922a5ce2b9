#include "ui/mainwindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(nullptr) {}
MainWindow::~MainWindow() = default;
void MainWindow::on_btnBrowseImage_clicked() {}
void MainWindow::on_btnBrowseBack_clicked() {}
void MainWindow::on_btnBrowseOutput_clicked() {}
void MainWindow::on_btnGenerate_clicked() {}
void MainWindow::on_editImagePath_textChanged(const QString&) {}
void MainWindow::connectUiActions() {}
